// The chat page: joins the relay under a chosen name, sends envelopes naming a
// recipient, and shows what arrives grouped by the other party.
//
// Every text that comes from the network or the user is put on the page with
// textContent, never as HTML: a message is data, whatever characters it holds.
'use strict';

(() => {
  // Back-off after a dropped connection: 0.5 s, 1 s, 2 s, ... up to 10 s, so a
  // restarting server is not hammered by every open tab at once.
  const kReconnectFirstMs = 500;
  const kReconnectCapMs = 10000;
  // The count is cheap to read; every few seconds keeps it current enough.
  const kCountEveryMs = 3000;
  // Bounds the memory a long-lived tab holds per conversation.
  const kMessagesPerConversation = 500;
  const kNameStorageKey = 'chat-relay.name';

  const el = (id) => document.getElementById(id);
  const ui = {
    me: el('me'),
    state: el('state'),
    count: el('count'),
    join: el('join'),
    joinForm: el('join-form'),
    name: el('name'),
    chat: el('chat'),
    leave: el('leave'),
    conversations: el('conversations'),
    noConversations: el('no-conversations'),
    title: el('conversation-title'),
    messages: el('messages'),
    composeForm: el('compose-form'),
    to: el('to'),
    message: el('message'),
    peers: el('peers'),
    notice: el('notice'),
  };

  let me = null;            // the name we joined under, while joined
  let socket = null;        // the current WebSocket, if any
  let wantConnected = false;
  let attempt = 0;          // failed attempts since the last successful open
  let reconnectTimer = null;
  // peer name -> { messages: [{dir, from, text, type, at}], unread, last }
  const conversations = new Map();
  let selected = null;      // the peer whose conversation is shown

  // ---- connection ---------------------------------------------------------

  function socketUrl(name) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${location.host}/usr/${encodeURIComponent(name)}`;
  }

  function setState(state, text) {
    ui.state.dataset.state = state;
    ui.state.textContent = text;
    ui.chat.dataset.state = state;
  }

  function connect() {
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
    if (!wantConnected || socket) return;
    setState('connecting', attempt === 0 ? 'connecting…' : 'reconnecting…');
    let ws;
    try {
      ws = new WebSocket(socketUrl(me));
    } catch (err) {
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.addEventListener('open', () => {
      if (ws !== socket) return;
      attempt = 0;
      setState('open', 'connected');
      refreshCount();
    });
    ws.addEventListener('message', (event) => {
      if (ws !== socket) return;
      receive(event.data);
    });
    ws.addEventListener('close', () => {
      if (ws !== socket) return;
      socket = null;
      refreshCount();
      if (wantConnected) scheduleReconnect();
      else setState('idle', 'not connected');
    });
  }

  function scheduleReconnect() {
    const delay = Math.min(kReconnectCapMs, kReconnectFirstMs * 2 ** attempt);
    attempt += 1;
    const seconds = Math.max(1, Math.round(delay / 1000));
    setState('reconnecting', `connection lost, retrying in ${seconds} s`);
    reconnectTimer = setTimeout(connect, delay);
  }

  function join(name) {
    me = name;
    wantConnected = true;
    attempt = 0;
    try { localStorage.setItem(kNameStorageKey, name); } catch (_) { /* storage off */ }
    ui.me.textContent = name;
    ui.join.hidden = true;
    ui.chat.hidden = false;
    document.title = `${name} · chat-relay`;
    connect();
    renderAll();
    ui.to.focus();
  }

  function leave() {
    wantConnected = false;
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
    const ws = socket;
    socket = null;
    if (ws) ws.close(1000, 'bye');
    setState('idle', 'not connected');
    me = null;
    conversations.clear();
    selected = null;
    ui.me.textContent = 'nobody yet';
    ui.chat.hidden = true;
    ui.join.hidden = false;
    document.title = 'chat-relay';
    setNotice('');
    ui.name.focus();
    refreshCount();
  }

  // ---- messages -----------------------------------------------------------

  function receive(data) {
    if (typeof data !== 'string') return;  // the relay forwards text only
    let envelope;
    try {
      envelope = JSON.parse(data);
    } catch (_) {
      return;
    }
    if (!envelope || typeof envelope !== 'object') return;
    const from = typeof envelope.from === 'string' ? envelope.from : '';
    const text = typeof envelope.message === 'string' ? envelope.message : '';
    const type = typeof envelope.msg_type === 'string' ? envelope.msg_type : '';
    addMessage(from, { dir: 'in', from, text, type, at: new Date() });
  }

  function send(to, text) {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      setNotice('Not connected: the message was not sent.');
      return false;
    }
    socket.send(JSON.stringify({ msg_type: 'chat', message: text, to }));
    selected = to;
    addMessage(to, { dir: 'out', from: me, text, type: 'chat', at: new Date() });
    setNotice('');
    return true;
  }

  function addMessage(peer, message) {
    let conv = conversations.get(peer);
    if (!conv) {
      conv = { messages: [], total: 0, unread: 0, last: 0 };
      conversations.set(peer, conv);
    }
    conv.messages.push(message);
    conv.total += 1;
    if (conv.messages.length > kMessagesPerConversation) conv.messages.shift();
    conv.last = message.at.getTime();
    if (selected === null) {
      // The first conversation opens by itself, ready for a reply.
      selected = peer;
      if (ui.to.value.trim() === '') ui.to.value = peer;
    }
    if (peer !== selected) conv.unread += 1;
    renderAll();
  }

  function select(peer) {
    selected = peer;
    const conv = conversations.get(peer);
    if (conv) conv.unread = 0;
    ui.to.value = peer;
    renderAll();
    ui.message.focus();
  }

  // ---- rendering ----------------------------------------------------------

  function renderAll() {
    renderConversations();
    renderMessages();
  }

  function renderConversations() {
    // The list is rebuilt on every message; a keyboard user keeps the focus
    // on the entry they were on.
    const focusedPeer = document.activeElement?.closest?.('#conversations .conv')?.dataset.peer;
    const peers = [...conversations.keys()].sort(
      (a, b) => conversations.get(b).last - conversations.get(a).last);
    ui.noConversations.hidden = peers.length > 0;
    const items = peers.map((peer) => {
      const conv = conversations.get(peer);
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'conv';
      button.dataset.testid = 'conversation';
      button.dataset.peer = peer;
      if (peer === selected) button.setAttribute('aria-current', 'true');

      const name = document.createElement('span');
      name.className = 'conv-name';
      name.textContent = displayName(peer);
      const preview = document.createElement('span');
      preview.className = 'conv-preview';
      const lastMessage = conv.messages[conv.messages.length - 1];
      preview.textContent = lastMessage ? lastMessage.text : '';
      button.append(name, preview);
      if (conv.unread > 0) {
        const badge = document.createElement('span');
        badge.className = 'badge';
        badge.dataset.testid = 'unread';
        badge.textContent = String(conv.unread);
        badge.setAttribute('aria-label', `${conv.unread} unread`);
        button.append(badge);
      }
      button.addEventListener('click', () => select(peer));
      li.append(button);
      return li;
    });
    ui.conversations.replaceChildren(...items);
    if (focusedPeer !== undefined) {
      const again = [...ui.conversations.querySelectorAll('.conv')]
        .find((button) => button.dataset.peer === focusedPeer);
      again?.focus();
    }

    ui.peers.replaceChildren(...peers.map((peer) => {
      const option = document.createElement('option');
      option.value = peer;
      return option;
    }));
  }

  // What the message list shows, so that a new message in the open
  // conversation is appended: the list is a live region, and rebuilding it
  // would make a screen reader read the whole conversation again.
  let shown = { peer: null, total: 0 };

  function renderMessages() {
    const conv = selected === null ? undefined : conversations.get(selected);
    ui.title.textContent = conv ? `With ${displayName(selected)}` : 'New message';
    ui.messages.dataset.peer = selected ?? '';
    const all = conv ? conv.messages : [];
    const total = conv ? conv.total : 0;
    const fresh = total - shown.total;
    const appendOnly = conv && shown.peer === selected && fresh >= 0 &&
      ui.messages.children.length + fresh === all.length;
    const items = (appendOnly ? all.slice(all.length - fresh) : all).map(messageItem);
    if (appendOnly) ui.messages.append(...items);
    else ui.messages.replaceChildren(...items);
    shown = { peer: selected, total };
    ui.messages.scrollTop = ui.messages.scrollHeight;
  }

  function messageItem(m) {
    const li = document.createElement('li');
    li.className = `msg ${m.dir}`;
    li.dataset.testid = 'message';
    li.dataset.dir = m.dir;
    li.dataset.from = m.from;

    const meta = document.createElement('div');
    meta.className = 'meta';
    const from = document.createElement('span');
    from.className = 'from';
    from.dataset.testid = 'from';
    from.textContent = m.dir === 'out' ? `${displayName(m.from)} (you)` : displayName(m.from);
    const time = document.createElement('time');
    time.dateTime = m.at.toISOString();
    time.textContent = m.at.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
    meta.append(from, time);
    if (m.type && m.type !== 'chat') {
      const type = document.createElement('span');
      type.className = 'type';
      type.textContent = m.type;
      meta.append(type);
    }

    const text = document.createElement('p');
    text.className = 'text';
    text.dataset.testid = 'text';
    text.textContent = m.text;
    li.append(meta, text);
    return li;
  }

  // The relay accepts the empty name; show it as something one can see.
  function displayName(name) {
    return name === '' ? '(no name)' : name;
  }

  function setNotice(text) {
    ui.notice.textContent = text;
  }

  // ---- connected count ----------------------------------------------------

  let countInFlight = false;
  async function refreshCount() {
    if (countInFlight) return;
    countInFlight = true;
    try {
      const reply = await fetch('/count', { cache: 'no-store' });
      const body = await reply.json();
      ui.count.textContent = Number.isInteger(body.no) ? String(body.no) : '?';
    } catch (_) {
      ui.count.textContent = '?';
    } finally {
      countInFlight = false;
    }
  }

  // ---- wiring -------------------------------------------------------------

  ui.joinForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = ui.name.value.trim();
    if (name === '') {
      ui.name.focus();
      return;
    }
    join(name);
  });

  ui.composeForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const to = ui.to.value.trim();
    const text = ui.message.value;
    if (to === '') {
      ui.to.focus();
      return;
    }
    if (text === '') {
      ui.message.focus();
      return;
    }
    if (send(to, text)) {
      ui.message.value = '';
      ui.message.focus();
    }
  });

  ui.leave.addEventListener('click', leave);

  // Coming back online, retry at once instead of waiting out the back-off.
  window.addEventListener('online', () => {
    if (wantConnected && !socket) {
      attempt = 0;
      connect();
    }
  });

  try {
    const saved = localStorage.getItem(kNameStorageKey);
    if (saved) ui.name.value = saved;
  } catch (_) { /* storage off */ }

  setInterval(refreshCount, kCountEveryMs);
  refreshCount();
  ui.name.focus();
})();
