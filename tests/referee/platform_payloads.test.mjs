// The tests' own platform payloads and frames, from their one builder (the
// program kivo_platform_payloads, built from fakes/lark/platform_events.*),
// handed to the platform's official client: each payload must be taken by the
// client's EventDispatcher (or, on the older road of a button press, by its
// CardActionHandler) and read back as what the builder was given: event
// type, ids, text, action value. The frames are decoded with the client's own
// codec, must carry that payload with the platform's headers, and those of the
// "event" road go to the client's WSClient through the fake platform, whose
// handler must get the same and whose answer must come on the frame that
// completes the payload.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';

import * as lark from '@larksuiteoapi/node-sdk';

import { APP_ID, APP_SECRET, collectingLogger, startFakePlatform, waitFor } from './lib/fake_platform.mjs';

const require = createRequire(import.meta.url);
require('@larksuiteoapi/node-sdk');
const { pbbp2 } = require('protobufjs/minimal').roots.default;

const run = promisify(execFile);
const exe = process.env.KIVO_PLATFORM_PAYLOADS;
assert.ok(exe, 'KIVO_PLATFORM_PAYLOADS names the builder\'s program');
const { cases } = JSON.parse((await run(exe)).stdout);

// A member of the handler's data by its path; `@json` reads a text as JSON.
function read(data, path) {
  let v = data;
  for (const step of path.split('.')) {
    if (v === undefined || v === null) return undefined;
    v = step === '@json' ? JSON.parse(v) : v[step];
  }
  return v;
}

function assertReads(data, reads, what) {
  assert.ok(data, `${what}: the handler was called`);
  for (const [path, expected] of Object.entries(reads)) assert.deepEqual(read(data, path), expected, `${what}: ${path}`);
}

const header = (frame, key) => frame.headers.find((h) => h.key === key)?.value;
const decoded = (c) => c.frames.map((hex) => pbbp2.Frame.decode(Buffer.from(hex, 'hex')));
const eventTypes = [...new Set(cases.filter((c) => c.road === 'event').map((c) => c.reads.event_type))];

describe('the tests\' payloads as the official client reads them', () => {
  const { logger } = collectingLogger();

  for (const c of cases) {
    it(`${c.name}: the frames carry the payload as the platform frames it`, () => {
      const frames = decoded(c);
      assert.ok(frames.length >= 1);
      for (const [i, f] of frames.entries()) {
        assert.equal(f.method, 1, 'a data frame');
        assert.equal(header(f, 'type'), c.road);
        assert.equal(header(f, 'message_id'), header(frames[0], 'message_id'));
        assert.equal(header(f, 'trace_id'), header(frames[0], 'trace_id'));
        assert.equal(header(f, 'sum'), String(frames.length));
        assert.equal(header(f, 'seq'), String(i));
      }
      assert.equal(new Set(frames.map((f) => Number(f.SeqID))).size, frames.length, 'each part a SeqID of its own');
      assert.equal(Buffer.concat(frames.map((f) => Buffer.from(f.payload))).toString('utf8'), c.payload);
    });

    it(`${c.name}: the client's handler reads what it was built from`, async () => {
      let got;
      if (c.road === 'card') {
        // The older road's payload, as the client's card handler takes a callback.
        const handler = new lark.CardActionHandler({ logger, loggerLevel: lark.LoggerLevel.error }, (data) => { got = data; });
        await handler.invoke(JSON.parse(c.payload));
      } else {
        const dispatcher = new lark.EventDispatcher({ logger, loggerLevel: lark.LoggerLevel.error })
          .register({ [c.reads.event_type]: (data) => { got = data; } });
        await dispatcher.invoke(JSON.parse(c.payload));
      }
      assertReads(got, c.reads, c.name);
    });
  }
});

describe('the tests\' frames through the official client\'s long connection', () => {
  let fake;
  let client;
  const handled = [];
  const { logger } = collectingLogger();

  before(async () => {
    fake = await startFakePlatform();
    const handlers = Object.fromEntries(eventTypes.map((type) => [type, (data) => { handled.push(data); }]));
    const dispatcher = new lark.EventDispatcher({ logger, loggerLevel: lark.LoggerLevel.error }).register(handlers);
    client = new lark.WSClient({ appId: APP_ID, appSecret: APP_SECRET, domain: fake.base, logger, loggerLevel: lark.LoggerLevel.error });
    await client.start({ eventDispatcher: dispatcher });
    await waitFor('the client\'s connection', async () => (await fake.call('GET', '/fake/connections')).accepted >= 1, 20000);
  });

  after(async () => {
    client?.close({ force: true });
    await fake?.stop();
  });

  for (const c of cases.filter((k) => k.road === 'event')) {
    it(`${c.name}: handed over once, read as built, answered on the last part`, async () => {
      const before = handled.length;
      for (const hex of c.frames) await fake.call('POST', '/fake/send', { bytes: Buffer.from(hex, 'hex').toString('base64') });
      const seqs = decoded(c).map((f) => Number(f.SeqID));
      const last = seqs[seqs.length - 1];
      const answered = await waitFor('the answer to the last part', async () => {
        const replies = await fake.replies(seqs);
        return replies.length ? replies : null;
      }, 10000);
      assert.deepEqual(answered.map((r) => r.SeqID), [last]);
      assert.equal(JSON.parse(answered[0].payload).code, 200);
      assert.equal(handled.length - before, 1);
      assertReads(handled[before], c.reads, c.name);
    });
  }
});
