// The service's long connection refereed by the official client: frames
// encoded with the client's own codec go through one fake platform program to
// the real kivo executable and through another to the client's WSClient with
// an EventDispatcher; the answers each wrote back, decoded with the client's
// codec, are compared: which frames were answered, their SeqID, headers and
// code. The client's handlers show what a frame hands over; the service's
// answers are given only for what it handled.
//
// Allowed differences, each one the platform does not read:
// - the `biz_rt` header (each side's own handling time);
// - the answer's `data`: the handler's own response, the service's or the
//   test's (only its code is compared);
// - a frame of type "card" (the older road of a button press): the client
//   drops it unanswered, the service still answers it; the platform sends
//   button presses as "card.action.trigger" events today.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import * as lark from '@larksuiteoapi/node-sdk';

import { APP_ID, APP_SECRET, collectingLogger, startFakePlatform, waitFor } from './lib/fake_platform.mjs';

// The client's own frame codec (its protobuf root, registered when it loads).
const require = createRequire(import.meta.url);
require('@larksuiteoapi/node-sdk');
const { pbbp2 } = require('protobufjs/minimal').roots.default;

let seq = 1000;
function frame(type, payload, { messageID, sum = 1, part = 0, method = 1, extra = [] } = {}) {
  const f = pbbp2.Frame.create({
    SeqID: seq++,
    LogID: seq,
    service: 7,
    method,
    headers: [
      { key: 'type', value: type },
      { key: 'message_id', value: messageID },
      { key: 'sum', value: String(sum) },
      { key: 'seq', value: String(part) },
      { key: 'trace_id', value: `trace-${messageID}` },
      ...extra,
    ],
    payload: payload === undefined ? undefined : Buffer.from(payload),
  });
  return { seq: f.SeqID, bytes: Buffer.from(pbbp2.Frame.encode(f).finish()) };
}

// A payload cut into n frames by bytes, as the platform cuts it.
function parts(type, payload, n, messageID) {
  const bytes = Buffer.from(payload);
  const each = Math.ceil(bytes.length / n);
  return Array.from({ length: n }, (_, i) => frame(type, bytes.subarray(i * each, (i + 1) * each), { messageID, sum: n, part: i }));
}

const readEvent = (id) => JSON.stringify({
  schema: '2.0',
  header: { event_id: `ev_${id}`, event_type: 'im.message.message_read_v1', app_id: APP_ID, create_time: '1700000000000' },
  event: { reader: { reader_id: { open_id: 'ou_referee' }, read_time: '1700000000000' }, message_id_list: [id], note: '已读'.repeat(30) },
});
const cardPress = (id) => JSON.stringify({
  schema: '2.0',
  header: { event_id: `ev_${id}`, event_type: 'card.action.trigger', app_id: APP_ID, create_time: '1700000000000' },
  event: {
    operator: { open_id: 'ou_referee' },
    action: { tag: 'button', value: { kivo_action: 'refresh', session_id: 'sess-unknown' } },
    context: { open_message_id: `om_${id}`, open_chat_id: 'oc_referee' },
  },
});

// Each case: the frames to send, in the order they are sent.
function cases() {
  const split = (order, id) => { const p = parts('event', readEvent(id), 3, id); return order.map((i) => p[i]); };
  const whole = frame('event', readEvent('dup'), { messageID: 'dup' });
  return [
    { name: 'a whole event', frames: [frame('event', readEvent('whole'), { messageID: 'whole' })], handled: 1 },
    ...[[0, 1, 2], [0, 2, 1], [1, 0, 2], [1, 2, 0], [2, 0, 1], [2, 1, 0]].map((order) => ({
      name: `an event split in three, parts sent as ${order.join(', ')}`,
      frames: split(order, `split_${order.join('')}`),
      handled: 1,
    })),
    // The client hands a repeated frame over again; both answer it twice.
    { name: 'a frame and its duplicate', frames: [whole, { ...whole }], handled: 2 },
    {
      name: 'a frame with headers nobody knows',
      frames: [frame('event', readEvent('extra'), { messageID: 'extra', extra: [{ key: 'x-unknown', value: '1' }, { key: 'type2', value: 'card' }] })],
      handled: 1,
    },
    { name: 'a button press as an event', frames: [frame('event', cardPress('press'), { messageID: 'press' })], handled: 1 },
    { name: 'a button press on the older road', frames: [frame('card', cardPress('old_road'), { messageID: 'old_road' })], handled: 0, clientDrops: true },
    { name: 'a pong', frames: [frame('pong', '{}', { messageID: 'pong', method: 0 })], handled: 0 },
    { name: 'a ping', frames: [frame('ping', undefined, { messageID: 'ping', method: 0 })], handled: 0 },
  ];
}

async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  return port;
}

// What a side answered, by SeqID: the decoded reply frames of those SeqIDs.
async function answers(fake, seqs) {
  const { frames } = await fake.call('GET', '/fake/frames');
  const out = new Map();
  for (const f of frames) {
    if (!f.binary) continue;
    const decoded = pbbp2.Frame.decode(Buffer.from(f.bytes, 'base64'));
    const id = Number(decoded.SeqID);
    if (decoded.method !== 1 || !seqs.includes(id)) continue;
    const headers = decoded.headers.filter((h) => h.key !== 'biz_rt').map((h) => [h.key, h.value]).sort();
    const payload = JSON.parse(Buffer.from(decoded.payload).toString('utf8'));
    out.set(id, [...(out.get(id) ?? []), { SeqID: id, LogID: Number(decoded.LogID), service: decoded.service, headers, code: payload.code }]);
  }
  return out;
}

describe('the service\'s long connection against the official client\'s', () => {
  const kivoExe = process.env.KIVO_EXECUTABLE;
  let kivoFake;
  let clientFake;
  let kivo;
  let client;
  let home;
  const handled = [];
  const { logger } = collectingLogger();

  before(async () => {
    assert.ok(kivoExe, 'KIVO_EXECUTABLE names the service');
    kivoFake = await startFakePlatform();
    clientFake = await startFakePlatform();
    home = mkdtempSync(join(tmpdir(), 'kivo-referee-'));
    kivo = spawn(kivoExe, ['--port', String(await freePort()), '--no-open'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: {
        PATH: process.env.PATH,
        HOME: home,
        KIVO_HOME: join(home, '.kivo'),
        SHELL: '/bin/sh',
        LANG: 'C.UTF-8',
        LARK_APP_ID: APP_ID,
        LARK_APP_SECRET: APP_SECRET,
        KIVO_LARK_OPEN_BASE_URL: kivoFake.base,
        // No headless renderer: the browser it names cannot start.
        CHROME_BIN: '/bin/false',
      },
    });
    kivo.stderr.resume();
    const dispatcher = new lark.EventDispatcher({ logger, loggerLevel: lark.LoggerLevel.error }).register({
      'im.message.message_read_v1': (data) => { handled.push(data); },
      'card.action.trigger': (data) => { handled.push(data); return { toast: { type: 'info', content: 'ok' } }; },
    });
    client = new lark.WSClient({ appId: APP_ID, appSecret: APP_SECRET, domain: clientFake.base, logger, loggerLevel: lark.LoggerLevel.error });
    await client.start({ eventDispatcher: dispatcher });
    await waitFor('the service\'s connection', async () => (await kivoFake.call('GET', '/fake/connections')).accepted >= 1, 20000);
    await waitFor('the client\'s connection', async () => (await clientFake.call('GET', '/fake/connections')).accepted >= 1, 20000);
  });

  after(async () => {
    client?.close({ force: true });
    if (kivo && kivo.exitCode === null) {
      const exited = once(kivo, 'exit');
      kivo.kill('SIGTERM');
      await exited;
    }
    await kivoFake?.stop();
    await clientFake?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  for (const c of cases()) {
    it(`${c.name}: the same frames answered alike`, async () => {
      const before = handled.length;
      for (const f of c.frames) {
        await kivoFake.call('POST', '/fake/send', { bytes: f.bytes.toString('base64') });
        await clientFake.call('POST', '/fake/send', { bytes: f.bytes.toString('base64') });
      }
      const seqs = [...new Set(c.frames.map((f) => f.seq))];
      // A marker answered by both: every frame before it has been handled by then.
      const marker = frame('event', readEvent(`marker_${seqs[0]}`), { messageID: `marker_${seqs[0]}` });
      await kivoFake.call('POST', '/fake/send', { bytes: marker.bytes.toString('base64') });
      await clientFake.call('POST', '/fake/send', { bytes: marker.bytes.toString('base64') });
      // Each side may answer frames out of order: wait for the marker and for
      // as many answers as the case expects (a duplicate is answered twice).
      const count = (m) => [...m.values()].reduce((n, list) => n + list.length, 0);
      const expected = c.frames.length === 2 && c.frames[0].seq === c.frames[1].seq ? 2 : c.handled ? 1 : 0;
      await waitFor('both answers to the marker and to the case', async () =>
        (await answers(kivoFake, [marker.seq])).size === 1 && (await answers(clientFake, [marker.seq])).size === 1 &&
        count(await answers(kivoFake, seqs)) >= (c.clientDrops ? 1 : expected) &&
        count(await answers(clientFake, seqs)) >= expected, 15000);

      const fromKivo = await answers(kivoFake, seqs);
      const fromClient = await answers(clientFake, seqs);
      if (c.clientDrops) {
        // The allowed difference of the older road, listed above.
        assert.equal(fromClient.size, 0);
        assert.equal(fromKivo.size, 1);
        assert.equal([...fromKivo.values()][0][0].code, 200);
        return;
      }
      assert.deepEqual([...fromKivo.entries()].sort(), [...fromClient.entries()].sort());
      // A handled event is answered on the frame that completes it, and nothing else is.
      assert.equal(fromClient.size, c.handled ? 1 : 0);
      // What the client handed to its handlers: each complete event once, whole.
      assert.equal(handled.length - before - 1, c.handled);
      for (const data of handled.slice(before, before + c.handled)) assert.equal(data.app_id ?? APP_ID, APP_ID);
    });
  }
});
