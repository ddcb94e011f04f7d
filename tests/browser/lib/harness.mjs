// Starts the real chat-relay binary for one test: a temporary working
// directory holding a copy of page/, a free loopback port, and a stop by pid.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const kSourceDir = process.env.CHAT_RELAY_SOURCE_DIR ??
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const kPageDir = path.join(kSourceDir, 'page');

// Start-up of the relay takes milliseconds; seconds mean it is broken.
const kStartTimeoutMs = 10000;
const kStopTimeoutMs = 5000;
// A port picked free can be taken by someone else before the server binds it.
const kStartAttempts = 3;

export function binaryPath() {
  const binary = process.env.CHAT_RELAY_BINARY;
  if (!binary) throw new Error('CHAT_RELAY_BINARY is not set (run through run.sh BINARY)');
  return path.resolve(binary);
}

export function makeTempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `chat-relay-${label}-`));
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; bounded in time.
export async function waitFor(probe, { timeoutMs = 5000, everyMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() >= deadline) {
      const why = lastError ? ` (last error: ${lastError.message})` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${why}`);
    }
    await sleep(everyMs);
  }
}

// Finds an executable on PATH (and in the sbin directories, where Debian puts
// daemons that a non-root PATH leaves out).
export function findExecutable(names, extraDirs = []) {
  const dirs = [...(process.env.PATH ?? '').split(path.delimiter), ...extraDirs].filter(Boolean);
  for (const name of names) {
    for (const dir of dirs) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        if (fs.statSync(candidate).isFile()) return candidate;
      } catch (_) { /* not here */ }
    }
  }
  return null;
}

export function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 30000, ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited ${result.status}: ${result.stderr}`);
  }
  return result;
}

// Children still running when this test process ends (a test that timed out
// and was abandoned) are killed by pid on the way out. They do not keep the
// process alive by themselves: every wait in these tests has its own timer.
const liveChildren = new Set();
function killLiveChildren() {
  for (const child of liveChildren) {
    try { process.kill(child.proc.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
  }
  liveChildren.clear();
}
process.on('exit', killLiveChildren);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    killLiveChildren();
    process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
  });
}

// One child process with its output collected, stopped by its pid.
export class Child {
  constructor(command, args, options) {
    this.command = command;
    this.output = '';
    this.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
      this.proc.on('error', (err) => {
        this.output += `spawn failed: ${err.message}\n`;
        resolve({ code: null, signal: null, error: err });
      });
    });
    this.exitStatus = null;
    liveChildren.add(this);
    this.exited.then((status) => {
      this.exitStatus = status;
      liveChildren.delete(this);
    });
    this.proc.unref();
    this.proc.stdout.unref();
    this.proc.stderr.unref();
    this.proc.stdout.setEncoding('utf8');
    this.proc.stderr.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => { this.output += chunk; });
    this.proc.stderr.on('data', (chunk) => { this.output += chunk; });
  }

  get running() {
    return this.exitStatus === null;
  }

  async stop() {
    if (!this.running) return this.exitStatus;
    try { process.kill(this.proc.pid, 'SIGTERM'); } catch (_) { /* already gone */ }
    const timer = setTimeout(() => {
      try { process.kill(this.proc.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
    }, kStopTimeoutMs);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }
}

function tcpConnects(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(1000);
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => { socket.destroy(); resolve(false); });
  });
}

// The relay under test, running in a directory of its own that holds page/.
export class RelayServer {
  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.child = null;
    this.previousOutput = '';
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  wsUrl(name) {
    return `ws://127.0.0.1:${this.port}/usr/${encodeURIComponent(name)}`;
  }

  output() {
    return this.previousOutput + (this.child ? this.child.output : '');
  }

  async launch() {
    if (this.child) this.previousOutput += this.child.output;
    this.child = new Child(binaryPath(), ['-p', String(this.port)], { cwd: this.dir });
    const child = this.child;
    await waitFor(async () => {
      if (!child.running) throw new Error(`server exited: ${JSON.stringify(child.exitStatus)}`);
      return tcpConnects(this.port);
    }, { timeoutMs: kStartTimeoutMs, everyMs: 25, what: `chat-relay on port ${this.port}` });
  }

  async stop() {
    if (this.child) await this.child.stop();
  }

  // Restart on the same port and directory, as after a crash or an upgrade.
  async restart() {
    await this.stop();
    await this.launch();
  }

  async count() {
    const reply = await fetch(`${this.origin}/count`);
    return (await reply.json()).no;
  }

  async waitForCount(n, timeoutMs = 5000) {
    await waitFor(async () => (await this.count()) === n,
      { timeoutMs, what: `/count to report ${n}` });
  }

  // The client's 'open' fires on the 101 reply; the server registers the
  // name right after writing it, and says so on the console.
  async waitForRegistered(name, timeoutMs = 5000) {
    await this.waitForOutput(`New Connection: ${name} | Total: `, timeoutMs);
  }

  // Console lines arrive asynchronously after the event that caused them.
  async waitForOutput(text, timeoutMs = 5000) {
    await waitFor(() => this.output().includes(text),
      { timeoutMs, what: `console line ${JSON.stringify(text)}` });
  }
}

export async function startRelay(label) {
  const dir = makeTempDir(label);
  fs.cpSync(kPageDir, path.join(dir, 'page'), { recursive: true });
  let lastError;
  for (let i = 0; i < kStartAttempts; i += 1) {
    const server = new RelayServer(dir, await freePort());
    try {
      await server.launch();
      return server;
    } catch (err) {
      lastError = err;
      await server.stop();
      lastError.message += `\n--- server output ---\n${server.output()}`;
    }
  }
  throw lastError;
}

// Runs `body` against a fresh relay; a failure carries the server's console
// output, and the relay is stopped and its directory removed either way.
export async function withRelay(label, body) {
  const server = await startRelay(label);
  try {
    await body(server);
  } catch (err) {
    if (err && typeof err === 'object') {
      const log = `\n--- chat-relay console ---\n${server.output()}`;
      err.message += log;
      if (typeof err.stack === 'string') err.stack += log;
    }
    throw err;
  } finally {
    await server.stop();
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
}
