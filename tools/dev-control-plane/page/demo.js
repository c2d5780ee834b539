'use strict';
// The demo page of the development control plane. Control-plane methods go
// to the client through this server (POST /dev/call relays them over the
// client's session); the window's page commands go through
// window.__vtIpc. Every reply is shown as text, never as markup.

const $ = (id) => document.getElementById(id);

// The client opens this page with ?token=; kept for a reload, then taken
// out of the address so that nothing copies it on.
const token = (() => {
  const given = new URLSearchParams(location.search).get('token');
  if (given) sessionStorage.setItem('devToken', given);
  if (location.search) history.replaceState(null, '', location.pathname);
  return given || sessionStorage.getItem('devToken') || '';
})();

const inWindow = typeof window.__vtIpc === 'object' && window.__vtIpc !== null;
const roots = {};  // page name -> workspace root, as the client reported it
let calls = 0;     // relayed calls in flight
let lastSession = 0;

function pretty(value) {
  if (value === undefined) return '';
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

// One outcome: {ok, value (what came back), message (the error text)}.
function show(id, label, outcome) {
  const out = $(id);
  out.classList.toggle('error', !outcome.ok);
  const head = outcome.ok ? label + ' → ok' : label + ' → error: ' + outcome.message;
  out.textContent = head + (outcome.value === undefined ? '' : '\n' + pretty(outcome.value));
}

async function api(path, body) {
  const init = { headers: { authorization: 'Bearer ' + token } };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = null;
  try {
    data = await res.json();
  } catch {
    // the status alone tells
  }
  return { status: res.status, data };
}

// A control-plane method on the client; the value is the reply frame.
async function callClient(method, params) {
  calls += 1;
  watchQuestions();
  try {
    const { status, data } = await api('/dev/call', { method, params });
    const frame = data && typeof data === 'object' ? data.reply : undefined;
    if (status === 200 && frame && typeof frame === 'object') {
      if ('result' in frame) return { ok: true, value: frame, result: frame.result };
      const message = frame.error && typeof frame.error === 'object' ? String(frame.error.message) : 'no result';
      return { ok: false, value: frame, message };
    }
    const why = data && typeof data === 'object' && 'error' in data ? String(data.error) : 'HTTP ' + status;
    return { ok: false, value: data === null ? undefined : data, message: why };
  } catch (err) {
    return { ok: false, message: String(err) };
  } finally {
    calls -= 1;
  }
}

// A page command of the client's window.
async function pageCommand(command, args) {
  if (!inWindow) return { ok: false, message: 'not in the client window: no page command ' + command };
  try {
    const value = await window.__vtIpc.invoke(command, args);
    return { ok: true, value, result: value };
  } catch (err) {
    return { ok: false, message: typeof err === 'string' ? err : String(err && err.message ? err.message : err) };
  }
}

// ---- the session ----

function showState(state) {
  const pill = $('sessionPill');
  const on = state.connected === true;
  pill.classList.toggle('on', on);
  const who = [state.client, state.version].filter((s) => typeof s === 'string' && s).join(' ');
  pill.textContent = on ? 'client connected' + (who ? ': ' + who : '') : 'no client connected';
  $('sessionClient').textContent = on ? who || '(not registered yet)' : '—';
  $('sessionSince').textContent = on && typeof state.since === 'number' ? new Date(state.since).toLocaleString() : '—';
  $('sessionCalls').textContent = String(state.calls);
  const events = Array.isArray(state.events) ? state.events.slice().reverse() : [];
  $('sessionEvents').replaceChildren(...events.map((e) => {
    const li = document.createElement('li');
    li.textContent = new Date(e.at).toLocaleTimeString() + '  ' + String(e.text);
    return li;
  }));
  // A new session: the page's workspace is set up again at once.
  if (on && state.session !== lastSession) {
    lastSession = state.session;
    setWorkspace();
  }
  if (!on) lastSession = 0;
}

async function pollState() {
  try {
    const { status, data } = await api('/dev/state');
    if (status === 200 && data) showState(data);
    else $('sessionPill').textContent = 'this page was opened without a valid token (HTTP ' + status + ')';
  } catch {
    $('sessionPill').textContent = 'the development control plane does not answer';
  } finally {
    setTimeout(pollState, 1000);
  }
}

// ---- workspaces ----

function page() { return $('pageName').value.trim() || 'default'; }

function showRoot() {
  const root = roots[page()];
  $('wsRoot').textContent = root ? 'workspace of ' + page() + ': ' + root : 'no workspace set for ' + page();
  if (root && !$('outsidePath').value) {
    // <home>/<app folder>/<page>: a file in a folder of the home is outside every workspace.
    $('outsidePath').value = root.split('/').slice(0, -2).join('/') + '/Documents/outside-note.txt';
  }
}

async function setWorkspace() {
  const o = await callClient('workspace.set', { page: page() });
  if (o.ok && o.result && typeof o.result.root === 'string') roots[page()] = o.result.root;
  show('wsOut', 'workspace.set', o);
  showRoot();
}

async function listWorkspaces() {
  const o = await callClient('workspace.list', {});
  const pages = o.ok && o.result && typeof o.result.pages === 'object' ? o.result.pages : {};
  for (const [name, root] of Object.entries(pages)) if (typeof root === 'string') roots[name] = root;
  show('wsOut', 'workspace.list', o);
  showRoot();
}

// ---- files ----

function filePath() { return $('filePath').value; }

// The file's absolute path in the page's workspace: the history is kept by it.
function absolutePath() {
  const p = filePath();
  if (p.startsWith('/')) return p;
  const root = roots[page()];
  return root ? root + '/' + p : '';
}

function toBase64(textValue) {
  const bytes = new TextEncoder().encode(textValue);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function bytesOf(b64) {
  const s = atob(b64);
  const bytes = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i += 1) bytes[i] = s.charCodeAt(i);
  return bytes;
}

// A file's content as the page shows it: its text when it is UTF-8, else
// its size and base64 (a lossy decoding would pass for the file's text).
function contentLine(b64) {
  let bytes;
  try {
    bytes = bytesOf(b64);
  } catch {
    return 'content is no base64';
  }
  try {
    return 'content: ' + new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return 'content: ' + bytes.length + ' bytes, not UTF-8 text; base64: ' + b64;
  }
}

async function fileMethod(method, extra) {
  $('fileText').textContent = '';
  const o = await callClient(method, { page: page(), ...extra });
  show('fileOut', method, o);
  return o;
}

async function readFile() {
  const o = await fileMethod('file.read', { path: filePath() });
  if (o.ok && o.result && typeof o.result.content === 'string') $('fileText').textContent = contentLine(o.result.content);
}

// ---- programs ----

// A stream of a run as text: one trailing line break is the stream's own.
function streamText(name, value) {
  const s = typeof value === 'string' ? value : '';
  return name + ':' + (s ? '\n' + (s.endsWith('\n') ? s.slice(0, -1) : s) : ' (nothing)');
}

async function run(program, args) {
  const label = 'exec.run ' + program;
  const o = await callClient('exec.run', { page: page(), program, args });
  const r = o.ok && o.result && typeof o.result === 'object' ? o.result : null;
  if (!r) return show('execOut', label, o);
  const out = $('execOut');
  out.classList.remove('error');
  out.textContent = [
    label + ' → exit code ' + String(r.exit_code) + (r.truncated === true ? ' (output cut short)' : ''),
    streamText('stdout', r.stdout),
    streamText('stderr', r.stderr),
  ].join('\n');
}

// ---- history ----

async function saveVersion() {
  const path = absolutePath();
  if (!path) return show('histOut', 'vt_history_backup', { ok: false, message: 'set the workspace first' });
  show('histOut', 'vt_history_backup', await pageCommand('vt_history_backup', { page: page(), path }));
}

async function showHistory() {
  const path = absolutePath();
  if (!path) return show('histOut', 'file.history', { ok: false, message: 'set the workspace first' });
  const o = await callClient('file.history', { page: page(), path });
  show('histOut', 'file.history', o);
  const items = o.ok && o.result && Array.isArray(o.result.items) ? o.result.items : [];
  $('histList').replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    const version = item && typeof item.file === 'string' ? item.file : '';
    li.textContent = version + '  ' + String(item && item.saved_at) + '  ' + String(item && item.bytes) + ' bytes';
    const restore = document.createElement('button');
    restore.type = 'button';
    restore.textContent = 'Restore';
    restore.addEventListener('click', async () => {
      show('histOut', 'file.restore', await callClient('file.restore', { page: page(), path, version }));
    });
    li.appendChild(restore);
    return li;
  }));
}

// ---- grants ----

let watching = false;
let question = null;

// While a call is in flight, a question the client hands to the page would
// show here. The client asks in its own native dialog and hands none (it
// removes the switch for page questions at start), so this box stays
// hidden; it shows a question only from a client that does hand them.
async function watchQuestions() {
  if (!inWindow || watching) return;
  watching = true;
  try {
    // Asks once more after every pause before it may stop: a call that
    // started during the pause found this loop running and left it to ask.
    for (;;) {
      const o = await pageCommand('local_grant_pending', {});
      const q = o.ok && o.result && typeof o.result === 'object' ? o.result : null;
      showQuestion(q);
      if (calls === 0 && !q) break;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  } finally {
    watching = false;
  }
}

function showQuestion(q) {
  question = q;
  $('question').hidden = !q;
  if (q) {
    $('questionText').textContent = 'The client asks: ' + String(q.op) + ' ' + String(q.path)
      + '\n' + String(q.summary) + '\n' + String(q.session_note);
  }
}

async function answer(decision) {
  if (!question) return;
  const o = await pageCommand('local_grant_answer', { id: String(question.id), decision });
  showQuestion(null);
  show('grantOut', 'local_grant_answer ' + decision, o);
}

async function readOutside() {
  const path = $('outsidePath').value;
  $('grantText').textContent = '';
  $('grantOut').classList.remove('error');
  $('grantOut').textContent = 'file.read ' + path + ' … waiting: the client asks the user first';
  const o = await callClient('file.read', { page: page(), path });
  show('grantOut', 'file.read ' + path, o);
  if (o.ok && o.result && typeof o.result.content === 'string') $('grantText').textContent = contentLine(o.result.content);
}

async function grantMethod(method) {
  $('grantText').textContent = '';
  show('grantOut', method, await callClient(method, {}));
}

// ---- the local engine ----

function engineLine(line) {
  const out = $('engineOut');
  out.classList.remove('error');
  out.textContent += (out.textContent ? '\n' : '') + line;
}

async function engine(command, args) {
  const o = await pageCommand(command, args);
  show('engineOut', command, o);
  if (!o.ok && /sidecar/i.test(o.message)) {
    engineLine('This client has no sidecar beside it (resources/sidecar), so there is no local engine to run.');
  }
}

function listenToEngine() {
  const events = window.vtShell && window.vtShell.event;
  if (!inWindow || !events || typeof events.listen !== 'function') return;
  for (const name of ['zph-local-event', 'zph-local-stderr', 'zph-local-exit']) {
    events.listen(name, (e) => engineLine(name + ': ' + pretty(e && e.payload))).catch(() => {});
  }
}

// ---- account ----

async function logout() {
  const o = await pageCommand('logout', {});
  show('accountOut', 'logout', o);
  if (o.ok) location.href = 'vtapp://localhost/index.html';
}

// ---- wiring ----

const clicks = {
  wsSet: setWorkspace,
  wsList: listWorkspaces,
  fileWrite: () => fileMethod('file.write', { path: filePath(), content: toBase64($('fileContent').value) }),
  fileRead: readFile,
  dirList: () => fileMethod('dir.list', { recursive: true }),
  fileStat: () => fileMethod('file.stat', { path: filePath() }),
  fileDelete: () => fileMethod('file.delete', { path: filePath() }),
  runEcho: () => run('echo', [$('echoArgs').value]),
  runSh: () => run('sh', ['-c', $('shScript').value]),
  histSave: saveVersion,
  histShow: showHistory,
  outsideRead: readOutside,
  grantList: () => grantMethod('grant.list'),
  grantClear: () => grantMethod('grant.clear'),
  answerOnce: () => answer('once'),
  answerSession: () => answer('session'),
  answerDeny: () => answer('deny'),
  engineStart: () => engine('zph_local_start', { cfg: { workspace: roots[page()] || '' } }),
  engineSend: () => engine('zph_local_send', { line: $('engineLine').value }),
  engineStatus: () => engine('zph_local_status', {}),
  engineStop: () => engine('zph_local_stop', {}),
  logout,
};
for (const [id, handler] of Object.entries(clicks)) $(id).addEventListener('click', () => { handler(); });
$('pageName').addEventListener('change', showRoot);

$('windowNote').hidden = inWindow;
if (inWindow) pageCommand('local_grant_ui_ready', {});
listenToEngine();
pollState();
