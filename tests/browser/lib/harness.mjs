// Starts the real chat-relay binary for one test: a temporary working
// directory holding a copy of page/, a random loopback port (another one
// when that is taken), and a stop by pid.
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
// A random port can be in use by another test's server: the relay then says
// it cannot listen and exits, and is started on another one, this many times.
const kStartAttempts = 20;
// Relays under test listen at or above this port (below it sit the
// well-known ports and those a developer's services tend to use), and never
// in the kernel's ephemeral range.
const kLowestTestPort = 20000;
const kHighestPort = 65535;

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

function ephemeralRange() {
  try {
    const text = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8');
    const [low, high] = text.trim().split(/\s+/).map(Number);
    if (Number.isInteger(low) && Number.isInteger(high) && low <= high) return [low, high];
  } catch (_) { /* not Linux, or hidden: assume the kernel's default */ }
  return [32768, 60999];
}

// A port for a relay to listen on: random, and outside the range from which
// the kernel picks ports for port 0 and for outgoing connections, so neither
// freePort() nor the local end of a client's connection can be holding it.
export function randomListenPort() {
  const [low, high] = ephemeralRange();
  const ranges = [];
  if (low > kLowestTestPort) ranges.push([kLowestTestPort, Math.min(low - 1, kHighestPort)]);
  if (high < kHighestPort) ranges.push([Math.max(high + 1, kLowestTestPort), kHighestPort]);
  if (ranges.length === 0) ranges.push([kLowestTestPort, kHighestPort]);
  const total = ranges.reduce((sum, [first, last]) => sum + last - first + 1, 0);
  let pick = Math.floor(Math.random() * total);
  for (const [first, last] of ranges) {
    if (pick <= last - first) return first + pick;
    pick -= last - first + 1;
  }
  return kLowestTestPort;
}

// Inodes of the TCP sockets listening on `port` (any address, IPv4 and
// IPv6), or null when the kernel's tables cannot be read.
function listeningInodes(port) {
  const inodes = new Set();
  let readable = false;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch (_) {
      continue;
    }
    readable = true;
    for (const line of text.split('\n').slice(1)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A') continue;  // 0A: LISTEN
      const local = fields[1];
      if (parseInt(local.slice(local.lastIndexOf(':') + 1), 16) === port) inodes.add(fields[9]);
    }
  }
  return readable ? inodes : null;
}

// Whether process `pid` itself holds a socket listening on `port` (a
// connection to the port may reach another process that holds it); null
// when that cannot be told.
function holdsListener(pid, port) {
  const inodes = listeningInodes(port);
  if (inodes === null) return null;
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch (_) {
    return null;
  }
  for (const fd of fds) {
    let target;
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch (_) {
      continue;  // closed in between
    }
    const match = /^socket:\[(\d+)\]$/.exec(target);
    if (match && inodes.has(match[1])) return true;
  }
  return false;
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
    // After 'exit', once the output pipes have been read to their end.
    this.closed = new Promise((resolve) => this.proc.on('close', () => resolve()));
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
  // `env`: variables added to the relay's environment.
  constructor(dir, port, env = {}) {
    this.dir = dir;
    this.port = port;
    this.env = env;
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
    this.child = new Child(binaryPath(), ['-p', String(this.port)],
      { cwd: this.dir, env: { ...process.env, ...this.env } });
    const child = this.child;
    // Not waitFor(): an exit has to end the wait at once, not be retried.
    const deadline = Date.now() + kStartTimeoutMs;
    for (;;) {
      if (!child.running) throw new Error(`server exited: ${JSON.stringify(child.exitStatus)}`);
      if ((await tcpConnects(this.port)) && holdsListener(child.proc.pid, this.port) !== false) return;
      if (Date.now() >= deadline) {
        throw new Error(`timed out after ${kStartTimeoutMs} ms waiting for chat-relay on port ${this.port}`);
      }
      await sleep(25);
    }
  }

  // True when the relay ended because it could not listen on its port.
  lostItsPort() {
    return this.child !== null && !this.child.running && this.child.exitStatus.code === 1 &&
      this.child.output.includes('cannot listen on port ');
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

export async function startRelay(label, { env = {} } = {}) {
  const dir = makeTempDir(label);
  fs.cpSync(kPageDir, path.join(dir, 'page'), { recursive: true });
  let lastError;
  for (let i = 0; i < kStartAttempts; i += 1) {
    const server = new RelayServer(dir, randomListenPort(), env);
    try {
      await server.launch();
      return server;
    } catch (err) {
      lastError = err;
      // An exit that the waiting loop saw may not have delivered the last
      // output yet.
      if (server.child && !server.child.running) await Promise.race([server.child.closed, sleep(1000)]);
      await server.stop();
      lastError.message += `\n--- server output ---\n${server.output()}`;
      if (!server.lostItsPort()) break;
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw lastError;
}

// Runs `body` against a fresh relay; a failure carries the server's console
// output, and the relay is stopped and its directory removed either way.
// `options.env` is passed to startRelay.
export async function withRelay(label, body, options = {}) {
  const server = await startRelay(label, options);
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
