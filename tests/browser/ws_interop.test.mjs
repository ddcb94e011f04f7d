// Interoperability with a WebSocket client that nobody here wrote (npm ws):
// handshake (with its permessage-deflate offer), relayed envelopes both ways,
// ping/pong and the close handshake.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { test } from 'node:test';

import { sleep, withRelay } from './lib/harness.mjs';
import { ChatClient } from './lib/ws_client.mjs';

const kTimeout = { timeout: 30000 };

// The exact text the relay writes: keys in this order, no whitespace.
function stamped(msgType, message, from, to) {
  return `{"msg_type":${JSON.stringify(msgType)},"message":${JSON.stringify(message)},` +
    `"from":${JSON.stringify(from)},"to":${JSON.stringify(to)}}`;
}

test('ws client: envelopes both ways, ping/pong, close 1000', kTimeout, async () => {
  await withRelay('ws', async (server) => {
    const alice = await ChatClient.connect(server.wsUrl('alice'));
    const bob = await ChatClient.connect(server.wsUrl('bob'));
    await server.waitForRegistered('alice');
    await server.waitForRegistered('bob');

    alice.send({ msg_type: 'chat', message: 'hi', to: 'bob' });
    assert.deepEqual(await bob.message(0),
      { text: '{"msg_type":"chat","message":"hi","from":"alice","to":"bob"}', isBinary: false });

    // The claimed sender is replaced by the connection's name; characters
    // that need escaping in JSON survive the round trip.
    const tricky = 'h\u00e9 "quoted" \\ back\nslash </script> \u{1F600}\t\u0001';
    bob.send({ msg_type: 'chat', message: tricky, from: 'mallory', to: 'alice' });
    assert.deepEqual(await alice.message(0),
      { text: stamped('chat', tricky, 'bob', 'alice'), isBinary: false });

    const [pongPayload] = await Promise.all([
      once(alice.ws, 'pong').then(([data]) => data.toString()),
      Promise.resolve(alice.ws.ping('are you there')),
    ]);
    assert.equal(pongPayload, 'are you there');

    // Nobody was told about the other's messages: no echo, no receipt.
    assert.equal(alice.received.length, 1);
    assert.equal(bob.received.length, 1);

    assert.deepEqual(await alice.close(1000, 'bye'), { code: 1000, reason: '' });
    await server.waitForOutput('Disconnected alice | Remaining: 1\n');
    assert.equal((await bob.close(1000)).code, 1000);
    await server.waitForOutput('Disconnected bob | Remaining: 0\n');
  });
});

test('ws client: undeliverable message only shows on the console', kTimeout, async () => {
  await withRelay('ws-missing', async (server) => {
    const alice = await ChatClient.connect(server.wsUrl('alice'));
    const bob = await ChatClient.connect(server.wsUrl('bob'));
    await server.waitForRegistered('alice');
    await server.waitForRegistered('bob');

    alice.send({ msg_type: 'chat', message: 'anyone?', to: 'carol' });
    alice.send({ msg_type: 'chat', message: 'second', to: 'bob' });
    // One session handles its messages in order, so once bob has the second
    // the first has been dealt with.
    assert.equal(JSON.parse((await bob.message(0)).text).message, 'second');
    await server.waitForOutput('doesnt exist :  carol\n');
    await sleep(100);
    assert.equal(alice.received.length, 0, 'the sender gets no reply');
    assert.equal(bob.received.length, 1);
    alice.terminate();
    bob.terminate();
  });
});

test('ws client: a name that needs percent-encoding is stamped decoded', kTimeout, async () => {
  await withRelay('ws-name', async (server) => {
    const name = 'team/zo\u00eb smith';
    const zoe = await ChatClient.connect(server.wsUrl(name));
    const bob = await ChatClient.connect(server.wsUrl('bob'));
    await server.waitForRegistered(name);
    await server.waitForRegistered('bob');

    zoe.send({ msg_type: 'chat', message: 'hello', to: 'bob' });
    assert.equal((await bob.message(0)).text, stamped('chat', 'hello', name, 'bob'));
    bob.send({ msg_type: 'chat', message: 'back', to: name });
    assert.equal((await zoe.message(0)).text, stamped('chat', 'back', 'bob', name));
    zoe.terminate();
    bob.terminate();
  });
});
