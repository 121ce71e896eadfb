// The official client's long connection (WSClient) against the fake platform.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import * as lark from '@larksuiteoapi/node-sdk';

import { APP_ID, APP_SECRET, collectingLogger, header, startFakePlatform, waitFor } from './lib/fake_platform.mjs';

const messageEvent = (id, text) => JSON.stringify({
  schema: '2.0',
  header: { event_id: `ev_${id}`, event_type: 'im.message.receive_v1', app_id: APP_ID, create_time: '1700000000000' },
  event: {
    sender: { sender_id: { open_id: 'ou_referee' }, sender_type: 'user' },
    message: { message_id: id, chat_id: 'oc_referee', chat_type: 'group', message_type: 'text', content: JSON.stringify({ text }) },
  },
});

const cardActionEvent = (value) => JSON.stringify({
  schema: '2.0',
  header: { event_id: 'ev_card', event_type: 'card.action.trigger', app_id: APP_ID, create_time: '1700000000000' },
  event: {
    operator: { open_id: 'ou_referee' },
    action: { tag: 'button', value },
    context: { open_message_id: 'om_card', open_chat_id: 'oc_referee' },
  },
});

describe('the long connection', () => {
  let fake;
  let client;
  const messages = [];
  const cardActions = [];
  const events = { ready: 0, reconnected: 0 };
  const { lines, logger } = collectingLogger();

  before(async () => {
    fake = await startFakePlatform();
    // Short intervals keep the pings and the redial within the run's seconds.
    await fake.call('POST', '/fake/client-config', { PingInterval: 1, ReconnectCount: -1, ReconnectInterval: 1, ReconnectNonce: 0 });
    const dispatcher = new lark.EventDispatcher({ logger, loggerLevel: lark.LoggerLevel.error }).register({
      'im.message.receive_v1': (data) => {
        messages.push(data);
      },
      'card.action.trigger': (data) => {
        cardActions.push(data);
        return { toast: { type: 'info', content: '已发送' } };
      },
    });
    client = new lark.WSClient({
      appId: APP_ID,
      appSecret: APP_SECRET,
      domain: fake.base,
      logger,
      loggerLevel: lark.LoggerLevel.debug,
      onReady: () => { events.ready++; },
      onReconnected: () => { events.reconnected++; },
    });
    await client.start({ eventDispatcher: dispatcher });
    await waitFor('the client to be ready', () => events.ready === 1);
    // The client may see the upgrade answered a moment before the fake has counted it.
    await waitFor('the connection', async () => (await fake.call('GET', '/fake/connections')).accepted === 1);
  });

  after(async () => {
    client?.close({ force: true });
    await fake?.stop();
  });

  it('asks the endpoint for its address and connects to it', async () => {
    const endpoint = await fake.requests('POST', '/callback/ws/endpoint');
    assert.equal(endpoint.length, 1);
    assert.deepEqual(JSON.parse(endpoint[0].body), { AppID: APP_ID, AppSecret: APP_SECRET });
    assert.equal(endpoint[0].headers.locale, 'zh');
    assert.ok(client.wsConfig.getWS('connectUrl').startsWith(fake.base.replace('http:', 'ws:') + '/ws?'));
    assert.deepEqual(await fake.call('GET', '/fake/connections'), { accepted: 1, ended: 0 });
    assert.equal(client.getConnectionStatus().state, 'connected');
  });

  it('pings with the service id of its address and reads the pong', async () => {
    const ping = await waitFor('a ping', async () => (await fake.frames(1)).find((f) => f.method === 0));
    assert.equal(header(ping, 'type'), 'ping');
    assert.equal(ping.service, 7);
    assert.equal(ping.SeqID, 0);
    // The pong carries the ClientConfig; the client takes its ping interval from it.
    await fake.call('POST', '/fake/client-config', { PingInterval: 2 });
    await waitFor('the pong\'s ping interval', () => client.wsConfig.getWS('pingInterval') === 2000, 4000);
    assert.equal(client.wsConfig.getWS('reconnectInterval'), 1000);
    assert.ok(!lines.some((l) => l.includes('invalid pong')), lines.join('\n'));
  });

  it('hands a message event over and answers its frame', async () => {
    const [seq] = await fake.push('event', messageEvent('om_whole', 'hello'));
    const [reply] = await waitFor('the reply', async () => { const r = await fake.replies([seq]); return r.length && r; });
    assert.equal(messages.length, 1);
    assert.equal(messages[0].message.message_id, 'om_whole');
    assert.equal(messages[0].event_type, 'im.message.receive_v1');
    assert.equal(reply.service, 7);
    assert.equal(header(reply, 'type'), 'event');
    assert.equal(header(reply, 'sum'), '1');
    assert.equal(header(reply, 'seq'), '0');
    assert.ok(header(reply, 'message_id'));
    assert.ok(header(reply, 'trace_id'));
    assert.ok(header(reply, 'biz_rt') !== undefined);
    assert.equal(JSON.parse(reply.payload).code, 200);
  });

  it('joins a split event and answers only its last part', async () => {
    // A long text in Chinese: the cuts fall inside characters.
    const text = '分成三段的消息'.repeat(40);
    const seqs = await fake.push('event', messageEvent('om_split', text), 3);
    assert.equal(seqs.length, 3);
    const before = messages.length;
    await waitFor('the last part\'s reply', async () => (await fake.replies([seqs[2]])).length === 1);
    assert.equal(messages.length, before + 1);
    assert.equal(JSON.parse(messages.at(-1).message.content).text, text);
    // Parts arrive in order, so the first two were handled before the last.
    assert.deepEqual((await fake.replies(seqs)).map((f) => f.SeqID), [seqs[2]]);
    assert.ok(!lines.some((l) => l.includes('failed to merge')), lines.join('\n'));
  });

  it('takes a button press as a card.action.trigger event and drops a card frame', async () => {
    const [cardSeq] = await fake.push('card', cardActionEvent({ action: 'old-road' }));
    const [seq] = await fake.push('event', cardActionEvent({ action: 'send' }));
    const [reply] = await waitFor('the reply', async () => { const r = await fake.replies([seq]); return r.length && r; });
    assert.equal(cardActions.length, 1);
    assert.deepEqual(cardActions[0].action.value, { action: 'send' });
    const answer = JSON.parse(reply.payload);
    assert.equal(answer.code, 200);
    assert.deepEqual(JSON.parse(Buffer.from(answer.data, 'base64').toString('utf8')), { toast: { type: 'info', content: '已发送' } });
    assert.deepEqual(await fake.replies([cardSeq]), []);
  });

  it('redials after the platform drops the connection and is served on the new one', async () => {
    await fake.call('POST', '/fake/drop');
    await waitFor('the reconnect', () => events.reconnected === 1, 8000);
    await waitFor('the second connection', async () => (await fake.call('GET', '/fake/connections')).accepted === 2);
    assert.equal((await fake.requests('POST', '/callback/ws/endpoint')).length, 2);
    const [seq] = await fake.push('event', messageEvent('om_after', 'again'));
    const [reply] = await waitFor('the reply', async () => { const r = await fake.replies([seq]); return r.length && r; });
    assert.equal(reply.connection, 2);
    assert.equal(messages.at(-1).message.message_id, 'om_after');
  });
});
