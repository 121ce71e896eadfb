// The service's long connection refereed by the official client: frames
// encoded with the client's own codec go through one fake platform program to
// the real kivo executable and through another to the client's WSClient with
// an EventDispatcher. Compared for every case:
// - the answers each wrote back, decoded with the client's codec: which
//   frames were answered, their SeqID, headers and code;
// - what each handed to its handler: the client's handler data against what
//   the service read of the same frames, seen where the service shows it
//   (its log line of each chat message and of each button press, the
//   reaction it puts on the message, the session the message went to, and
//   what the text typed into that session's shell did).
//
// Allowed differences, each one the platform does not read or the service
// does not need:
// - the `biz_rt` header (each side's own handling time);
// - the answer's `data`: the handler's own response, the service's or the
//   test's (only its code is compared);
// - a frame of type "card" (the older road of a button press): the client's
//   WSClient drops it unanswered, the service still answers it; the platform
//   sends button presses as "card.action.trigger" events today. What the
//   service read of it is compared with what the client's CardActionHandler
//   (its reader of callbacks that come by HTTP) reads of the same payload;
// - a read receipt: the service acknowledges it and reads nothing of it but
//   its event type (an event of a type it does not handle is answered with
//   code 500 and logged), while the client hands over the whole event;
// - of a chat message the service reads the message (id, chat, chat type,
//   message type, content) and not the header (event id, times, app and
//   tenant), which it does not use: a repeated delivery is told by the
//   message id; the sender's open id is read only to tell the bot's own
//   messages apart (a sender of type "user" never is) and, where the bot has
//   a developer, others' from the developer's; the referee's bot names none,
//   so neither shows;
// - of a button press the service reads the operator, the card's message
//   and chat and the action's value and option, not the header, the
//   callback's token, the host or the element's tag: it answers by the
//   value's action name.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';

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

const CHAT = 'oc_referee';
const readEvent = (id) => JSON.stringify({
  schema: '2.0',
  header: { event_id: `ev_${id}`, event_type: 'im.message.message_read_v1', app_id: APP_ID, create_time: '1700000000000' },
  event: { reader: { reader_id: { open_id: 'ou_referee' }, read_time: '1700000000000' }, message_id_list: [id], note: '已读'.repeat(30) },
});
const cardPress = (id, action = { tag: 'button', value: { kivo_action: 'refresh', session_id: 'sess-unknown' } }) => JSON.stringify({
  schema: '2.0',
  header: { event_id: `ev_${id}`, event_type: 'card.action.trigger', app_id: APP_ID, create_time: '1700000000000000' },
  event: {
    operator: { open_id: `ou_operator_${id}` },
    token: `c-${id}`,
    action,
    host: 'im_message',
    context: { open_message_id: `om_${id}`, open_chat_id: `oc_chat_${id}` },
  },
});
// A text to the chat the service has bound to a session: the shell appends
// what the text makes of itself to a file of the case's own under $HOME.
const typedFile = (id) => `typed-${id}.log`;
const messageText = (id) => `printf '%s\n' "referee ${id} 分段 $((6*7))" >> "$HOME/${typedFile(id)}"`;
const messageEvent = (id) => JSON.stringify({
  schema: '2.0',
  header: { event_id: `ev_${id}`, event_type: 'im.message.receive_v1', app_id: APP_ID, create_time: '1700000000000', tenant_key: 'tenant-referee' },
  event: {
    sender: { sender_id: { open_id: 'ou_referee' }, sender_type: 'user', tenant_key: 'tenant-referee' },
    message: {
      message_id: `om_${id}`, chat_id: CHAT, chat_type: 'group', message_type: 'text', create_time: '1700000000000',
      content: JSON.stringify({ text: messageText(id) }),
    },
  },
});

// Each case: the frames to send, in the order they are sent, how many
// complete events they make, and the kind of input that is compared.
function cases() {
  const split = (order, id) => { const p = parts('event', readEvent(id), 3, id); return order.map((i) => p[i]); };
  const whole = frame('event', readEvent('dup'), { messageID: 'dup' });
  const splitMessage = parts('event', messageEvent('message_split'), 3, 'message_split');
  return [
    { name: 'a whole event', kind: 'read', frames: [frame('event', readEvent('whole'), { messageID: 'whole' })], handled: 1 },
    ...[[0, 1, 2], [0, 2, 1], [1, 0, 2], [1, 2, 0], [2, 0, 1], [2, 1, 0]].map((order) => ({
      name: `an event split in three, parts sent as ${order.join(', ')}`,
      kind: 'read',
      frames: split(order, `split_${order.join('')}`),
      handled: 1,
    })),
    // The client hands a repeated frame over again; both answer it twice.
    { name: 'a frame and its duplicate', kind: 'read', frames: [whole, { ...whole }], handled: 2 },
    {
      name: 'a frame with headers nobody knows',
      kind: 'read',
      frames: [frame('event', readEvent('extra'), { messageID: 'extra', extra: [{ key: 'x-unknown', value: '1' }, { key: 'type2', value: 'card' }] })],
      handled: 1,
    },
    { name: 'a text message to the bound chat', kind: 'message', id: 'message_whole', frames: [frame('event', messageEvent('message_whole'), { messageID: 'message_whole' })], handled: 1 },
    { name: 'a text message to the bound chat, split in three, parts sent as 2, 0, 1', kind: 'message', id: 'message_split', frames: [2, 0, 1].map((i) => splitMessage[i]), handled: 1 },
    { name: 'a button press as an event', kind: 'press', frames: [frame('event', cardPress('press'), { messageID: 'press' })], handled: 1 },
    {
      name: 'a select pressed as an event',
      kind: 'press',
      frames: [frame('event', cardPress('select', { tag: 'select_static', value: { kivo_action: 'terminal_select', session_id: 'sess-gone' }, option: 'opt_2' }), { messageID: 'select' })],
      handled: 1,
    },
    { name: 'a button press on the older road', kind: 'press', payload: cardPress('old_road'), frames: [frame('card', cardPress('old_road'), { messageID: 'old_road' })], handled: 0, clientDrops: true },
    { name: 'a pong', kind: 'none', frames: [frame('pong', '{}', { messageID: 'pong', method: 0 })], handled: 0 },
    { name: 'a ping', kind: 'none', frames: [frame('ping', undefined, { messageID: 'ping', method: 0 })], handled: 0 },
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

// The `key=value` words of a log line after its prefix; null for another line.
function fields(line, prefix) {
  const at = line.indexOf(prefix);
  if (at < 0) return null;
  return Object.fromEntries([...line.slice(at + prefix.length).matchAll(/(\w+)=(\S*)/g)].map((m) => [m[1], m[2]]));
}

// What a text does in the shell the service's sessions run in, with HOME a
// folder of the referee's own.
async function runInShell(text, home) {
  await promisify(execFile)('/bin/sh', ['-c', text], { env: { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8' } });
}

describe('the service\'s long connection against the official client\'s', () => {
  const kivoExe = process.env.KIVO_EXECUTABLE;
  let kivoFake;
  let clientFake;
  let kivo;
  let client;
  let home;
  let shellHome;
  let boundSession;
  const kivoLog = [];
  const handled = [];
  const { logger } = collectingLogger();

  const logLines = (prefix) => kivoLog.map((l) => fields(l, prefix)).filter(Boolean);

  before(async () => {
    assert.ok(kivoExe, 'KIVO_EXECUTABLE names the service');
    kivoFake = await startFakePlatform();
    clientFake = await startFakePlatform();
    home = mkdtempSync(join(tmpdir(), 'kivo-referee-'));
    shellHome = mkdtempSync(join(tmpdir(), 'kivo-referee-shell-'));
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
    createInterface({ input: kivo.stderr }).on('line', (line) => kivoLog.push(line));
    const dispatcher = new lark.EventDispatcher({ logger, loggerLevel: lark.LoggerLevel.error }).register({
      'im.message.message_read_v1': (data) => { handled.push(data); },
      'im.message.receive_v1': (data) => { handled.push(data); },
      'card.action.trigger': (data) => { handled.push(data); return { toast: { type: 'info', content: 'ok' } }; },
    });
    client = new lark.WSClient({ appId: APP_ID, appSecret: APP_SECRET, domain: clientFake.base, logger, loggerLevel: lark.LoggerLevel.error });
    await client.start({ eventDispatcher: dispatcher });
    await waitFor('the service\'s connection', async () => (await kivoFake.call('GET', '/fake/connections')).accepted >= 1, 20000);
    await waitFor('the client\'s connection', async () => (await clientFake.call('GET', '/fake/connections')).accepted >= 1, 20000);
    // The chat's first message makes its session and binds the chat to it;
    // the cases' messages go to that session.
    const bind = frame('event', messageEvent('bind'), { messageID: 'bind' });
    await kivoFake.call('POST', '/fake/send', { bytes: bind.bytes.toString('base64') });
    const routed = 'lark message intake routed message om_bind to ';
    const line = await waitFor('the chat bound to a session', () => kivoLog.find((l) => l.includes(routed)), 20000);
    boundSession = line.slice(line.indexOf(routed) + routed.length).trim();
    assert.ok(boundSession, 'the bind message went to a session');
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
    if (shellHome) rmSync(shellHome, { recursive: true, force: true });
  });

  // What the client's handler got against what the service read of the same frames.
  const compareInput = {
    // The service acknowledges a read receipt by its type: an answer of 200
    // with no data, and no failure on the log.
    async read(c, fromClient, fromKivo, logFrom) {
      for (const data of fromClient) assert.equal(data.event_type, 'im.message.message_read_v1');
      for (const list of fromKivo.values()) for (const a of list) assert.equal(a.code, 200);
      assert.deepEqual(kivoLog.slice(logFrom).filter((l) => l.includes('lark bridge ws handle event failed')), []);
    },

    async message(c, fromClient) {
      assert.equal(fromClient.length, 1);
      const [data] = fromClient;
      const { text } = JSON.parse(data.message.content);
      const id = data.message.message_id;
      const seen = await waitFor('the service\'s log of the message', () =>
        logLines('lark message intake received P2 ').find((f) => f.message === id), 10000);
      assert.deepEqual(seen, {
        message: id,
        chat: data.message.chat_id,
        chat_type: data.message.chat_type,
        msg_type: data.message.message_type,
        text_len: String(Buffer.byteLength(text)),
        attachments: '0',
      });
      // It went to the session the chat is bound to.
      await waitFor('the message routed', () => kivoLog.some((l) => l.endsWith(`routed message ${id} to ${boundSession}`)), 10000);
      // Its reaction is on the message the client read.
      assert.equal((await kivoFake.requests('POST', `/open-apis/im/v1/messages/${id}/reactions`)).length, 1);
      // The text typed into the session's shell did what the client's text does in that shell.
      await runInShell(text, shellHome);
      const want = readFileSync(join(shellHome, typedFile(c.id)), 'utf8');
      assert.ok(want.length > 0);
      const typed = join(home, typedFile(c.id));
      await waitFor('the text run in the session', () => existsSync(typed) && readFileSync(typed, 'utf8') === want, 15000);
    },

    async press(c, fromClient) {
      let data = fromClient[0];
      if (c.clientDrops) {
        // The older road: what the client's card handler reads of the same payload.
        assert.equal(fromClient.length, 0);
        const handler = new lark.CardActionHandler({ logger, loggerLevel: lark.LoggerLevel.error }, (d) => { data = d; });
        await handler.invoke(JSON.parse(c.payload));
      } else {
        assert.equal(fromClient.length, 1);
      }
      assert.ok(data, 'the client read the press');
      const seen = await waitFor('the service\'s log of the press', () =>
        logLines('lark card action received ').find((f) => f.message === data.context.open_message_id), 10000);
      assert.deepEqual(seen, {
        action: data.action.value.kivo_action,
        session: data.action.value.session_id,
        option: data.action.option ?? '',
        message: data.context.open_message_id,
        chat: data.context.open_chat_id,
        operator: data.operator.open_id,
      });
    },

    async none(c, fromClient) {
      assert.equal(fromClient.length, 0);
    },
  };

  for (const c of cases()) {
    it(`${c.name}: the same frames answered alike and read alike`, async () => {
      const before = handled.length;
      const logFrom = kivoLog.length;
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
      // What the client handed to its handlers: each complete event once, whole.
      const markerID = `ev_marker_${seqs[0]}`;
      const data = handled.slice(before);
      assert.equal(data.filter((d) => d.event_id === markerID).length, 1);
      const inputs = data.filter((d) => d.event_id !== markerID);
      assert.equal(inputs.length, c.handled);
      for (const d of inputs) assert.equal(d.app_id ?? APP_ID, APP_ID);
      if (c.clientDrops) {
        // The allowed difference of the older road, listed above.
        assert.equal(fromClient.size, 0);
        assert.equal(fromKivo.size, 1);
        assert.equal([...fromKivo.values()][0][0].code, 200);
      } else {
        assert.deepEqual([...fromKivo.entries()].sort(), [...fromClient.entries()].sort());
        // A handled event is answered on the frame that completes it, and nothing else is.
        assert.equal(fromClient.size, c.handled ? 1 : 0);
      }
      await compareInput[c.kind](c, inputs, fromKivo, logFrom);
    });
  }
});
