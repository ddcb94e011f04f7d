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
  // A server that is stopping says "going away" (1001): the page comes back at
  // once, after a random wait of up to this long, so that the thousand pages
  // it served do not all arrive at the next server in the same millisecond.
  const kGoingAwaySpreadMs = 250;
  // The count is cheap to read; every few seconds keeps it current enough.
  const kCountEveryMs = 3000;
  // Bounds the memory a long-lived tab holds per conversation.
  const kMessagesPerConversation = 500;
  const kNameStorageKey = 'chat-relay.name';
  // The relay takes at most 1 MiB in one incoming message, counted over the
  // whole envelope as UTF-8, and closes the connection (code 1009) on anything
  // longer. A message over it is refused here instead, where the user can
  // still shorten it.
  const kMaxEnvelopeBytes = 1048576;
  // A message longer than this is shown folded, with a button for the rest:
  // one pasted log must not push the whole conversation out of sight.
  const kFoldChars = 600;
  const kFoldLines = 12;
  // What a folded message shows: well inside the limits above, so that
  // folding always hides a part worth the click.
  const kFoldedChars = 400;
  const kFoldedLines = 8;
  // A fold at a space this close to the cut, rather than inside a word.
  const kFoldWordSlack = 40;
  // The conversation list shows only the start of the last message; the rest
  // would be laid out only to be hidden.
  const kPreviewChars = 120;

  // WebSocket close codes in words a user can read.
  const kCloseWords = new Map([
    [1000, 'closed normally'],
    [1001, 'the server is going away'],
    [1002, 'protocol error'],
    [1003, 'unsupported data'],
    [1005, 'no reason given'],
    [1006, 'connection lost'],
    [1007, 'invalid data'],
    [1008, 'refused by policy'],
    [1009, 'message too big'],
    [1010, 'missing extension'],
    [1011, 'server error'],
    [1012, 'server restarting'],
    [1013, 'server busy, try again later'],
    [1015, 'secure connection failed'],
  ]);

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

  // A sign-in token from the address's fragment (/#token=...), which no
  // server and no log ever sees. A relay that checks names wants it with
  // every connection; the page only passes it on, it does not judge it.
  const token = fragmentToken();

  let me = null;            // the name we joined under, while joined
  let socket = null;        // the current WebSocket, if any
  let wantConnected = false;
  let attempt = 0;          // failed attempts since the last successful open
  let reconnectTimer = null;
  // Why the last open connection ended, kept until the next one opens.
  let lastDrop = null;
  // peer name -> { messages: [{dir, from, text, type, at, expanded}], unread, last }
  const conversations = new Map();
  let selected = null;      // the peer whose conversation is shown

  // ---- connection ---------------------------------------------------------

  function fragmentToken() {
    const value = new URLSearchParams(location.hash.slice(1)).get('token');
    return value ? value : null;
  }

  // The name a token was made for (its "sub"), to fill in; null when it
  // cannot be read.
  function tokenName(value) {
    try {
      const payload = value.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
      const bytes = Uint8Array.from(atob(payload), (c) => c.charCodeAt(0));
      const claims = JSON.parse(new TextDecoder().decode(bytes));
      return typeof claims.sub === 'string' ? claims.sub : null;
    } catch (_) {
      return null;
    }
  }

  function endpointPath(name) {
    const query = token === null ? '' : `?token=${encodeURIComponent(token)}`;
    return `/usr/${encodeURIComponent(name)}${query}`;
  }

  function socketUrl(name) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return `${scheme}//${location.host}${endpointPath(name)}`;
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
    let opened = false;
    ws.addEventListener('open', () => {
      if (ws !== socket) return;
      opened = true;
      attempt = 0;
      setState('open', 'connected');
      if (lastDrop !== null) setNotice(`${lastDrop} Reconnected.`);
      lastDrop = null;
      refreshCount();
    });
    ws.addEventListener('message', (event) => {
      if (ws !== socket) return;
      receive(event.data);
    });
    ws.addEventListener('close', (event) => {
      if (ws !== socket) return;
      socket = null;
      refreshCount();
      if (!wantConnected) {
        setState('idle', 'not connected');
        return;
      }
      // Said before the retry starts, so that a connection the server ended
      // on purpose (a message too big, a protocol error) does not look like
      // a network hiccup.
      if (opened) {
        lastDrop = closeExplanation(event.code, event.reason);
        setNotice(`${lastDrop} Reconnecting…`);
      } else {
        setNotice(`${lastDrop ?? ''} The server cannot be reached; still trying.`.trim());
        checkRefused(me);
      }
      if (opened && event.code === 1001) {
        reconnectSoon();
      } else {
        scheduleReconnect();
      }
    });
  }

  // After a connection that never opened: asks the relay, with a plain GET
  // of the same address, whether it refuses the name's token. A relay that
  // checks names answers that with 403 before looking at anything else; any
  // other answer, or none, leaves the retrying as it is. Retrying a refused
  // token would only be refused again.
  async function checkRefused(name) {
    let status;
    try {
      status = (await fetch(endpointPath(name), { cache: 'no-store' })).status;
    } catch (_) {
      return;
    }
    if (status !== 403 || !wantConnected || me !== name || socket) return;
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
    setState('refused', 'refused by the server');
    setNotice(token === null
      ? 'The server lets in only names signed by its application, and this page has no ' +
        'sign-in token. Open the page with the link the application gave you.'
      : `The server refused this page's sign-in token for the name “${displayName(name)}”: ` +
        'it has expired, or it was made for another name. Open a new link to connect.');
  }

  function scheduleReconnect() {
    const delay = Math.min(kReconnectCapMs, kReconnectFirstMs * 2 ** attempt);
    attempt += 1;
    const seconds = Math.max(1, Math.round(delay / 1000));
    setState('reconnecting', `disconnected, retrying in ${seconds} s`);
    reconnectTimer = setTimeout(connect, delay);
  }

  // After a "going away": no back-off, only the random spread; a failure
  // after that backs off as usual.
  function reconnectSoon() {
    setState('reconnecting', 'reconnecting…');
    reconnectTimer = setTimeout(connect, Math.random() * kGoingAwaySpreadMs);
  }

  function closeExplanation(code, reason) {
    const words = kCloseWords.get(code) ?? 'closed';
    const said = reason ? `, saying “${reason}”` : '';
    return `Connection closed: ${words} (code ${code})${said}.`;
  }

  function join(name) {
    me = name;
    wantConnected = true;
    attempt = 0;
    lastDrop = null;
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
    addMessage(from, { dir: 'in', from, text, type, at: new Date(), expanded: false });
  }

  const utf8 = new TextEncoder();

  function send(to, text) {
    const envelope = JSON.stringify({ msg_type: 'chat', message: text, to });
    // No UTF-16 unit takes more than three bytes of UTF-8, so most envelopes
    // are known to fit without being encoded.
    if (envelope.length * 3 > kMaxEnvelopeBytes) {
      const bytes = utf8.encode(envelope).length;
      if (bytes > kMaxEnvelopeBytes) {
        setNotice(`Too long to send: this message takes ${bytes.toLocaleString('en')} bytes, ` +
          `and the server accepts at most ${kMaxEnvelopeBytes.toLocaleString('en')}. ` +
          'Nothing was sent.');
        return false;
      }
    }
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      setNotice('Not connected: the message was not sent.');
      return false;
    }
    socket.send(envelope);
    selected = to;
    addMessage(to, { dir: 'out', from: me, text, type: 'chat', at: new Date(), expanded: false });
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
      name.dir = 'auto';
      name.textContent = displayName(peer);
      const preview = document.createElement('span');
      preview.className = 'conv-preview';
      preview.dir = 'auto';
      const lastMessage = conv.messages[conv.messages.length - 1];
      const last = lastMessage ? lastMessage.text : '';
      preview.textContent = last.slice(0, whole(last, kPreviewChars));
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

  // A folded text gets an id, for its button's aria-controls.
  let nextTextId = 0;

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
    from.dir = 'auto';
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

    // Each message takes its direction from its own first letters, so a
    // right-to-left message reads right in a left-to-right page.
    const text = document.createElement('p');
    text.className = 'text';
    text.dataset.testid = 'text';
    text.dir = 'auto';
    li.append(meta, text);

    const fold = foldPoint(m.text);
    if (fold === null) {
      text.textContent = m.text;
      return li;
    }
    text.id = `text-${nextTextId}`;
    nextTextId += 1;
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'secondary fold';
    toggle.dataset.testid = 'fold';
    toggle.setAttribute('aria-controls', text.id);
    const show = () => {
      text.textContent = m.expanded ? m.text : m.text.slice(0, fold);
      text.classList.toggle('folded', !m.expanded);
      toggle.textContent = m.expanded ? 'Show less' : 'Show all';
      toggle.setAttribute('aria-expanded', String(m.expanded));
    };
    toggle.addEventListener('click', () => {
      m.expanded = !m.expanded;
      show();
    });
    show();
    li.append(toggle);
    return li;
  }

  // Where a long message is cut while folded, or null when it is short
  // enough to be shown whole.
  function foldPoint(text) {
    // Only the first kFoldLines line breaks matter, however long the text.
    let breaks = 0;
    let cut = kFoldedChars;
    for (let at = text.indexOf('\n'); at !== -1 && breaks < kFoldLines;
      at = text.indexOf('\n', at + 1)) {
      breaks += 1;
      if (breaks === kFoldedLines) cut = Math.min(cut, at);
    }
    if (breaks < kFoldLines && text.length <= kFoldChars) return null;
    if (cut === kFoldedChars) {
      const space = text.lastIndexOf(' ', cut);
      if (space > cut - kFoldWordSlack) cut = space;
    }
    return whole(text, cut);
  }

  // `cut`, or one less where it would split a character made of two UTF-16
  // units (most emoji) into halves that show as boxes.
  function whole(text, cut) {
    if (cut <= 0 || cut >= text.length) return cut;
    const unit = text.charCodeAt(cut - 1);
    return unit >= 0xd800 && unit <= 0xdbff ? cut - 1 : cut;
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

  // Enter in "To" moves on to the message rather than submitting the form:
  // with the message still empty, a submit would only end in the browser's
  // "fill out this field" bubble. Enter that ends an input method's
  // composition is left to it.
  ui.to.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    if (event.shiftKey || event.ctrlKey || event.altKey || event.metaKey) return;
    event.preventDefault();
    ui.message.focus();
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
  // A token is made for one name: that is the name to join under.
  const signedName = token === null ? null : tokenName(token);
  if (signedName !== null) ui.name.value = signedName;

  setInterval(refreshCount, kCountEveryMs);
  refreshCount();
  ui.name.focus();
})();
