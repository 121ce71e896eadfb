// The official client's HTTP calls, the ones the service makes, against the fake platform.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import * as lark from '@larksuiteoapi/node-sdk';

import { APP_ID, APP_SECRET, collectingLogger, startFakePlatform } from './lib/fake_platform.mjs';

const text = (t) => JSON.stringify({ text: t });

describe('the HTTP client', () => {
  let fake;
  let client;
  let messageID;
  const { logger } = collectingLogger();

  before(async () => {
    fake = await startFakePlatform();
    client = new lark.Client({ appId: APP_ID, appSecret: APP_SECRET, domain: fake.base, logger, loggerLevel: lark.LoggerLevel.error });
  });

  after(async () => {
    await fake?.stop();
  });

  it('gets a tenant token', async () => {
    const answer = await client.auth.tenantAccessToken.internal({ data: { app_id: APP_ID, app_secret: APP_SECRET } });
    assert.equal(answer.code, 0);
    assert.match(answer.tenant_access_token, /^t-/);
    assert.ok(answer.expire > 0);
  });

  it('creates a message with the token it fetched itself', async () => {
    const answer = await client.im.message.create({
      params: { receive_id_type: 'chat_id' },
      data: { receive_id: 'oc_referee', msg_type: 'text', content: text('hello'), uuid: 'referee-1' },
    });
    assert.equal(answer.code, 0);
    assert.match(answer.data.message_id, /^om_/);
    messageID = answer.data.message_id;
    const [sent] = await fake.requests('POST', '/open-apis/im/v1/messages');
    assert.match(sent.headers.Authorization ?? sent.headers.authorization, /^Bearer t-/);
    assert.equal(JSON.parse(sent.body).uuid, 'referee-1');
  });

  it('replies to a message in a thread', async () => {
    const answer = await client.im.message.reply({
      path: { message_id: messageID },
      data: { msg_type: 'text', content: text('in a thread'), reply_in_thread: true, uuid: 'referee-2' },
    });
    assert.equal(answer.code, 0);
    assert.equal(answer.data.root_id, messageID);
    assert.match(answer.data.thread_id, /^omt_/);
  });

  it('patches, reacts to and deletes a message', async () => {
    const card = JSON.stringify({ elements: [{ tag: 'markdown', content: '完成' }] });
    const patched = await client.im.message.patch({ path: { message_id: messageID }, data: { content: card } });
    assert.equal(patched.code, 0);
    const reaction = await client.im.messageReaction.create({
      path: { message_id: messageID },
      data: { reaction_type: { emoji_type: 'THUMBSUP' } },
    });
    assert.equal(reaction.code, 0);
    assert.match(reaction.data.reaction_id, /^r_/);
    const deleted = await client.im.message.delete({ path: { message_id: messageID } });
    assert.equal(deleted.code, 0);
  });

  it('reads a chat', async () => {
    const answer = await client.im.chat.get({ path: { chat_id: 'oc_referee' } });
    assert.equal(answer.code, 0);
    assert.equal(answer.data.name, '群oc_referee');
  });

  it('downloads a message resource', async () => {
    const resource = await client.im.messageResource.get({
      path: { message_id: messageID, file_key: 'file_v3_referee' },
      params: { type: 'file' },
    });
    const chunks = [];
    for await (const chunk of resource.getReadableStream()) chunks.push(chunk);
    assert.equal(Buffer.concat(chunks).toString('utf8'), 'fake resource file_v3_referee');
    assert.match(resource.headers['content-disposition'], /filename="file_v3_referee\.bin"/);
  });

  it('reads a token the platform did not issue as the platform\'s error 99991663', async () => {
    // A client that sends only the token it is given.
    const bare = new lark.Client({ appId: APP_ID, appSecret: APP_SECRET, domain: fake.base, disableTokenCache: true, logger, loggerLevel: lark.LoggerLevel.error });
    const failed = await bare.im.message
      .create(
        { params: { receive_id_type: 'chat_id' }, data: { receive_id: 'oc_referee', msg_type: 'text', content: text('x') } },
        lark.withTenantToken('t-never-issued'),
      )
      .then(() => assert.fail('the request was carried out'), (e) => e);
    assert.equal(failed.response.status, 400);
    assert.equal(failed.response.headers['content-type'], 'application/json; charset=utf-8');
    assert.equal(failed.response.data.code, 99991663);
    assert.equal(typeof failed.response.data.msg, 'string');
  });
});
