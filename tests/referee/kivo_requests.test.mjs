// The service's platform requests refereed by the official client: each
// operation is made once by the service's own code (the program
// kivo_platform_operation) and once by the client's typed API with the same
// inputs, both against the fake platform, and the two requests it recorded are
// compared: method, path, query and body.
//
// Allowed differences, each one the platform does not see as a difference:
// - the order of query keys, and percent-encoding of their values: the
//   platform reads the query as decoded key/value pairs;
// - the order of the body's members and its whitespace: the body is a JSON
//   object, compared as one;
// - on a route that reads no body (every GET, and the deletion of a message)
//   the client sends `{}` where the service sends nothing: the platform
//   reads neither;
// - the client asks for a token of its own before its first call, on the
//   token route too: every token request it sends is compared;
// - headers are not compared (each client names itself, and the fake checks
//   the bearer token of both);
// - the bot's own identity (GET /open-apis/bot/v3/info) has no typed call in
//   the client; it is compared with the request the client's own channel code
//   sends for it (`client.request`);
// - values the service makes itself (a card's layout and its `uuid`, the
//   chat's `uuid` with the current time in it) and ids the platform handed
//   out (the deleted card's message id) are read from the service's request
//   and given to the client as inputs: they are what the operation is about,
//   and the referee checks where and how they are sent.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';

import * as lark from '@larksuiteoapi/node-sdk';

import { APP_ID, APP_SECRET, collectingLogger, startFakePlatform } from './lib/fake_platform.mjs';

const run = promisify(execFile);
const text = (t) => JSON.stringify({ text: t });

// What the platform sees of a request.
function wire(r) {
  const url = new URL(r.target, 'http://fake');
  const query = Object.fromEntries([...url.searchParams.entries()].sort(([a], [b]) => a.localeCompare(b)));
  let body = r.body === '' ? null : JSON.parse(r.body);
  const readsNoBody = r.method === 'GET' || (r.method === 'DELETE' && /^\/open-apis\/im\/v1\/messages\/[^/]+$/.test(url.pathname));
  if (readsNoBody && body !== null && typeof body === 'object' && Object.keys(body).length === 0) body = null;
  return { method: r.method, path: url.pathname, query, body };
}

const bodyOf = (r) => JSON.parse(r.body);
const queryOf = (r) => new URL(r.target, 'http://fake').searchParams;

// Each operation: the service's name for it, the request of it to compare
// (method and path), and the client's typed call given the service's request.
const operations = [
  {
    name: 'token',
    route: ['POST', '/open-apis/auth/v3/tenant_access_token/internal'],
    client: (c) => c.auth.tenantAccessToken.internal({ data: { app_id: APP_ID, app_secret: APP_SECRET } }),
  },
  {
    name: 'card_create',
    route: ['POST', '/open-apis/im/v1/messages'],
    client: (c, kivo) => c.im.message.create({
      params: { receive_id_type: 'chat_id' },
      data: { receive_id: 'oc_referee', msg_type: 'interactive', content: bodyOf(kivo).content, uuid: bodyOf(kivo).uuid },
    }),
  },
  {
    name: 'card_to_receiver',
    route: ['POST', '/open-apis/im/v1/messages'],
    client: (c, kivo) => c.im.message.create({
      params: { receive_id_type: 'open_id' },
      data: { receive_id: 'ou_referee', msg_type: 'interactive', content: bodyOf(kivo).content, uuid: bodyOf(kivo).uuid },
    }),
  },
  {
    name: 'card_reply',
    route: ['POST', '/open-apis/im/v1/messages/om_referee/reply'],
    client: (c, kivo) => c.im.message.reply({
      path: { message_id: 'om_referee' },
      data: { msg_type: 'interactive', content: bodyOf(kivo).content, reply_in_thread: false, uuid: bodyOf(kivo).uuid },
    }),
  },
  {
    name: 'card_patch',
    route: ['PATCH', '/open-apis/im/v1/messages/om_referee'],
    client: (c, kivo) => c.im.message.patch({ path: { message_id: 'om_referee' }, data: { content: bodyOf(kivo).content } }),
  },
  {
    name: 'card_delete',
    route: ['DELETE', /^\/open-apis\/im\/v1\/messages\/om_[^/]+$/],
    client: (c, kivo) => c.im.message.delete({ path: { message_id: kivo.target.split('/').pop() } }),
  },
  {
    name: 'text_reply',
    route: ['POST', '/open-apis/im/v1/messages/om_referee/reply'],
    client: (c) => c.im.message.reply({
      path: { message_id: 'om_referee' },
      data: { msg_type: 'text', content: text('hi'), reply_in_thread: false },
    }),
  },
  {
    name: 'text_reply_in_thread',
    route: ['POST', '/open-apis/im/v1/messages/om_referee/reply'],
    client: (c) => c.im.message.reply({
      path: { message_id: 'om_referee' },
      data: { msg_type: 'text', content: text('hi'), reply_in_thread: true },
    }),
  },
  {
    name: 'topic_reply',
    route: ['POST', '/open-apis/im/v1/messages/om_referee/reply'],
    client: (c) => c.im.message.reply({
      path: { message_id: 'om_referee' },
      data: { msg_type: 'text', content: text('title'), reply_in_thread: true, uuid: '0123456789abcdef0123456789abcdef' },
    }),
  },
  {
    name: 'text_to_chat',
    route: ['POST', '/open-apis/im/v1/messages'],
    client: (c) => c.im.message.create({
      params: { receive_id_type: 'chat_id' },
      data: { receive_id: 'oc_referee', msg_type: 'text', content: text('hi') },
    }),
  },
  {
    name: 'reaction',
    route: ['POST', '/open-apis/im/v1/messages/om_referee/reactions'],
    client: (c) => c.im.messageReaction.create({
      path: { message_id: 'om_referee' },
      data: { reaction_type: { emoji_type: 'THINKING' } },
    }),
  },
  {
    name: 'chat_create',
    route: ['POST', '/open-apis/im/v1/chats'],
    client: (c, kivo) => c.im.chat.create({
      params: { user_id_type: 'open_id', uuid: queryOf(kivo).get('uuid') },
      data: {
        name: 'Kivo · build',
        user_id_list: ['ou_referee'],
        chat_mode: 'group',
        chat_type: 'private',
        join_message_visibility: 'not_anyone',
        leave_message_visibility: 'not_anyone',
        membership_approval: 'no_approval_required',
      },
    }),
  },
  {
    name: 'chat_get',
    route: ['GET', '/open-apis/im/v1/chats/oc_referee'],
    client: (c) => c.im.chat.get({ path: { chat_id: 'oc_referee' }, params: { user_id_type: 'open_id' } }),
  },
  {
    name: 'member_remove',
    route: ['DELETE', '/open-apis/im/v1/chats/oc_referee/members'],
    client: (c) => c.im.chatMembers.delete({
      path: { chat_id: 'oc_referee' },
      params: { member_id_type: 'app_id' },
      data: { id_list: [APP_ID] },
    }),
  },
  {
    name: 'user_get',
    route: ['GET', '/open-apis/contact/v3/users/ou_referee'],
    client: (c) => c.contact.user.get({ path: { user_id: 'ou_referee' }, params: { user_id_type: 'open_id' } }),
  },
  {
    name: 'message_get',
    route: ['GET', '/open-apis/im/v1/messages/om_referee'],
    client: (c) => c.im.message.get({ path: { message_id: 'om_referee' }, params: { user_id_type: 'open_id' } }),
  },
  {
    name: 'chat_history',
    route: ['GET', '/open-apis/im/v1/messages'],
    client: (c) => c.im.message.list({
      params: { container_id_type: 'chat', container_id: 'oc_referee', sort_type: 'ByCreateTimeDesc', page_size: 20 },
    }),
  },
  {
    name: 'thread_history',
    route: ['GET', '/open-apis/im/v1/messages'],
    client: (c) => c.im.message.list({
      params: { container_id_type: 'thread', container_id: 'omt_referee', sort_type: 'ByCreateTimeDesc', page_size: 20 },
    }),
  },
  {
    name: 'resource',
    route: ['GET', '/open-apis/im/v1/messages/om_referee/resources/file_v3_referee'],
    client: async (c) => {
      const resource = await c.im.messageResource.get({
        path: { message_id: 'om_referee', file_key: 'file_v3_referee' },
        params: { type: 'file' },
      });
      for await (const chunk of resource.getReadableStream()) void chunk;
    },
  },
  {
    name: 'bot_info',
    route: ['GET', '/open-apis/bot/v3/info'],
    client: (c) => c.request({ url: '/open-apis/bot/v3/info', method: 'GET' }),
  },
  {
    name: 'owner_lookup (e-mail to open id)',
    operation: 'owner_lookup',
    route: ['POST', '/open-apis/contact/v3/users/batch_get_id'],
    client: (c) => c.contact.user.batchGetId({ params: { user_id_type: 'open_id' }, data: { emails: ['dev@example.com'] } }),
  },
  {
    name: 'owner_lookup (the owner read back)',
    operation: 'owner_lookup',
    route: ['GET', /^\/open-apis\/contact\/v3\/users\/ou_[^/]+$/],
    client: (c, kivo) => c.contact.user.get({
      path: { user_id: new URL(kivo.target, 'http://fake').pathname.split('/').pop() },
      params: { user_id_type: 'open_id' },
    }),
  },
];

const matches = ([method, path], r) => {
  const p = new URL(r.target, 'http://fake').pathname;
  return r.method === method && (typeof path === 'string' ? p === path : path.test(p));
};

describe('the service\'s requests against the official client\'s', () => {
  let fake;
  let client;
  const { logger } = collectingLogger();
  const program = process.env.KIVO_PLATFORM_OPERATION;

  before(async () => {
    assert.ok(program, 'KIVO_PLATFORM_OPERATION names the service\'s operation program');
    fake = await startFakePlatform();
    client = new lark.Client({ appId: APP_ID, appSecret: APP_SECRET, domain: fake.base, logger, loggerLevel: lark.LoggerLevel.error });
  });

  after(async () => {
    await fake?.stop();
  });

  const all = async () => (await fake.call('GET', '/fake/requests')).requests;

  for (const op of operations) {
    it(`${op.name}: the same request on the wire`, async () => {
      const before = (await all()).length;
      const { stdout } = await run(program, [fake.base, APP_ID, APP_SECRET, op.operation ?? op.name]);
      assert.equal(stdout.trim(), 'ok', 'the fake carried out the service\'s requests');
      const kivoRequests = (await all()).slice(before).filter((r) => matches(op.route, r));
      assert.ok(kivoRequests.length >= 1, `the service sent ${op.route.join(' ')}`);
      const kivo = kivoRequests[kivoRequests.length - 1];

      const between = (await all()).length;
      await op.client(client, kivo);
      const clientRequests = (await all()).slice(between).filter((r) => matches(op.route, r));
      assert.ok(clientRequests.length >= 1, `the client sent ${op.route.join(' ')}`);
      if (op.name !== 'token') assert.equal(clientRequests.length, 1, `the client sent ${op.route.join(' ')} once`);
      for (const sent of clientRequests) assert.deepEqual(wire(kivo), wire(sent));
    });
  }
});
