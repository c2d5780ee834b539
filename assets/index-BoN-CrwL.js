// Module-preload fallback for web views without native `modulepreload`:
// fetch each such link (present now or added later) once so it is cached.
(function preloadFallback() {
  const probe = document.createElement('link').relList;
  if (probe && probe.supports && probe.supports('modulepreload')) return;
  const fetchOpts = (link) => {
    const opts = {};
    if (link.integrity) opts.integrity = link.integrity;
    if (link.referrerPolicy) opts.referrerPolicy = link.referrerPolicy;
    if (link.crossOrigin === 'use-credentials') opts.credentials = 'include';
    else if (link.crossOrigin === 'anonymous') opts.credentials = 'omit';
    else opts.credentials = 'same-origin';
    return opts;
  };
  const preload = (link) => {
    if (link.ep) return;
    link.ep = true;
    fetch(link.href, fetchOpts(link)).catch(() => {});
  };
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((records) => {
    for (const rec of records) {
      if (rec.type !== 'childList') continue;
      for (const node of rec.addedNodes) {
        if (node.tagName === 'LINK' && node.rel === 'modulepreload') preload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });
})();

const $ = (id) => document.getElementById(id);

// The shell's IPC object is the page's only way into the client.
function callCommand(command, args = {}, options) {
  return window.__vtIpc.invoke(command, args, options);
}

// Client errors arrive as ready-to-show texts, sometimes behind an "Error:" prefix.
function errorText(err) {
  return String(err).replace(/^Error:\s*/, '');
}

// Reply fields may be absent or null; they are always shown as text.
function text(value) {
  return value == null ? '' : String(value);
}

// Object.hasOwn is missing in older web views.
function hasOwn(obj, key) {
  return Object.prototype.hasOwnProperty.call(obj, key);
}

function show(el) { el.style.display = 'block'; }
function hide(el) { el.style.display = 'none'; }

const loginView = $('loginView');
const enteringView = $('enteringView');
const repairView = $('repairView');
const aboutView = $('aboutView');

const statusDot = $('statusDot');
const statusText = $('statusText');
const cloudTip = $('cloudTip');
const accountInput = $('accountInput');
const passwordInput = $('passwordInput');
const loginBtn = $('loginBtn');
const loginErr = $('loginErr');
const enteringSub = $('enteringSub');

const repairSum = $('repairSum');
const repairItems = $('repairItems');
const diagBtn = $('diagBtn');
const fixAllBtn = $('fixAllBtn');
const exportBtn = $('exportBtn');
const backBtn = $('backBtn');
const repairMsg = $('repairMsg');

const aboutBody = $('aboutBody');
const aboutRefreshBtn = $('aboutRefreshBtn');
const aboutBackBtn = $('aboutBackBtn');

let isEntering = false;
let lastReport = null;

// ---- status and login ----

function shownAddress(base) {
  return base.replace(/^wss?:\/\//, '');
}

function showTip(lines) {
  cloudTip.textContent = lines.join('\n');
  show(cloudTip);
}

function hideTip() {
  hide(cloudTip);
}

function startEnteringTimeout() {
  setTimeout(() => {
    if (!isEntering) return;
    isEntering = false;
    hide(enteringView);
    show(loginView);
    showTip(['已探测到控制面，但页面加载超时。', '可点下方「自检与修复」导出诊断包，或重启客户端重试。']);
  }, 8000);
}

async function pollStatus() {
  let reply;
  try {
    reply = await callCommand('get_status', {});
  } catch {
    return;
  }
  const cloud = (reply && typeof reply.cloud === 'object' && reply.cloud) || {};
  const config = (reply && typeof reply.config === 'object' && reply.config) || {};
  const ready = config.ready === true;
  const checked = cloud.checked === true;
  const reachable = cloud.reachable === true;
  const apiBase = text(cloud.api_base);
  const error = text(cloud.error);

  if (checked && !reachable) {
    showTip([
      '无法连接控制面：' + (apiBase || '(未配置)'),
      '原因：' + (error || '未知'),
      '请检查服务地址或网络；也可点下方「自检与修复」导出诊断包。',
    ]);
    statusDot.className = 'dot';
    statusText.textContent = '无法连接控制面';
    return;
  }
  hideTip();

  if (ready && checked && reachable && !isEntering) {
    isEntering = true;
    hide(loginView);
    show(enteringView);
    enteringSub.textContent = apiBase ? '正在连接 ' + shownAddress(apiBase) : '正在连接控制面';
    startEnteringTimeout();
    return;
  }
  if (isEntering) return;

  if (ready) {
    statusDot.className = 'dot online';
    statusText.textContent = apiBase ? '已连接 ' + shownAddress(apiBase) : '已连接云端，可直接登录';
  } else {
    statusDot.className = 'dot';
    statusText.textContent = '请输入账号密码登录';
  }
}

async function submitLogin() {
  // A disabled button marks a login in flight.
  if (loginBtn.disabled) return;
  loginErr.classList.remove('show');
  const account = accountInput.value.trim();
  const password = passwordInput.value;
  if (!account || !password) {
    loginErr.textContent = '请输入账号和密码';
    loginErr.classList.add('show');
    return;
  }
  loginBtn.disabled = true;
  loginBtn.textContent = '登录中...';
  try {
    await callCommand('login', { account, password });
    // Success: the client moves the window away; the button stays busy until then.
  } catch (err) {
    loginErr.textContent = errorText(err);
    loginErr.classList.add('show');
    loginBtn.disabled = false;
    loginBtn.textContent = '登 录';
  }
}

// ---- self-check and repair ----

function showRepairMessage(message, isError) {
  const t = text(message);
  repairMsg.textContent = t;
  repairMsg.classList.toggle('show', t !== '');
  const st = repairMsg.style;
  if (t !== '' && !isError) {
    st.background = '#f0fdf4';
    st.borderColor = '#bbf7d0';
    st.color = '#15803d';
  } else {
    st.removeProperty('background');
    st.removeProperty('border-color');
    st.removeProperty('color');
  }
}

function fixableAction(item) {
  return item && item.fixable === true ? text(item.action) : '';
}

function fixAllActions() {
  const list = [];
  const items = lastReport && Array.isArray(lastReport.items) ? lastReport.items : [];
  for (const item of items) {
    const action = fixableAction(item);
    if (action && !list.includes(action)) list.push(action);
  }
  return list;
}

const ICONS = { ok: '✅', warn: '⚠️', error: '⛔' };

function renderItem(item) {
  const severity = text(item && item.severity);
  const row = document.createElement('div');
  row.className = 'repair-item';
  if (severity === 'error') row.classList.add('err');
  if (severity === 'warn') row.classList.add('warn');

  const ico = document.createElement('div');
  ico.className = 'ico';
  ico.textContent = hasOwn(ICONS, severity) ? ICONS[severity] : '·';

  const body = document.createElement('div');
  body.className = 'body';
  const addLine = (cls, value) => {
    const line = document.createElement('div');
    line.className = cls;
    line.textContent = value;
    body.appendChild(line);
  };
  addLine('t', text(item && item.title));
  const detail = text(item && item.detail);
  if (detail) addLine('d', detail);
  const manual = text(item && item.manual);
  if (manual) addLine('m', manual);
  const action = fixableAction(item);
  if (action) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'mini-btn';
    btn.textContent = '修复';
    btn.dataset.action = action;
    btn.addEventListener('click', () => { runRepair([action]); });
    body.appendChild(btn);
  }

  row.append(ico, body);
  return row;
}

function renderReport(report) {
  // Validate before touching anything, so a malformed reply leaves the old report.
  if (!report || typeof report !== 'object') throw new Error('自检返回缺少报告');
  if (!Array.isArray(report.items)) throw new Error('自检报告缺少项目列表');
  lastReport = report;

  const items = report.items;
  const needing = items.filter((it) => text(it && it.severity) !== 'ok');
  repairSum.textContent = needing.length === 0
    ? '自检完成：未发现问题（' + items.length + ' 项全部正常）'
    : '自检完成：发现 ' + needing.length + ' 项需处理';

  repairItems.replaceChildren(...items.map(renderItem));

  if (needing.some((it) => fixableAction(it) !== '')) show(fixAllBtn);
  else hide(fixAllBtn);
}

async function runSelfCheck(keepMessage = false) {
  diagBtn.disabled = true;
  diagBtn.textContent = '自检中...';
  if (!keepMessage) showRepairMessage('', false);
  try {
    const reply = await callCommand('diagnose', {});
    renderReport(reply ? reply.report : undefined);
  } catch (err) {
    repairSum.textContent = '自检失败';
    showRepairMessage(errorText(err), true);
  } finally {
    diagBtn.disabled = false;
    diagBtn.textContent = '重新自检';
  }
}

async function runRepair(actions) {
  if (!actions || actions.length === 0) return;
  showRepairMessage('正在修复...', false);
  let results;
  try {
    const reply = await callCommand('repair', { actions });
    results = reply ? reply.results : undefined;
    if (!Array.isArray(results)) throw new Error('修复返回缺少结果列表');
  } catch (err) {
    showRepairMessage('修复失败：' + errorText(err), true);
    return;
  }
  const isOk = (r) => !!r && r.ok === true;
  const lines = results.map((r) => (isOk(r) ? '✅' : '⛔') + ' ' + text(r && r.message));
  if (results.some((r) => r && r.needs_restart === true)) {
    lines.push('', '⚠️ 部分修复需要**重启客户端**后生效。');
  }
  showRepairMessage(lines.join('\n'), !results.every(isOk));
  // The fresh report shows beside the repair outcome, so keep the message.
  await runSelfCheck(true);
}

async function exportDiagnostics() {
  exportBtn.disabled = true;
  exportBtn.textContent = '收集中...';
  try {
    let reply;
    try {
      reply = await callCommand('collect_diagnostics', {});
    } catch (err) {
      showRepairMessage('导出诊断包失败：' + errorText(err), true);
      return;
    }
    const written = '诊断包已生成：' + text(reply && reply.path) + '\n';
    // The package is written whether or not a file manager can show it.
    try {
      await callCommand('open_diagnostics_dir', {});
    } catch (err) {
      showRepairMessage(
        written + '无法打开所在文件夹（' + errorText(err) + '），请手动前往上述位置，把该 zip 发给支持团队。',
        true,
      );
      return;
    }
    showRepairMessage(written + '已打开所在文件夹 —— 请把该 zip 发给支持团队。', false);
  } finally {
    exportBtn.disabled = false;
    exportBtn.textContent = '导出诊断包（交给支持）';
  }
}

// ---- about ----

const DECISIONS = {
  ok: ['达标', 'ok'],
  below: ['低于云端最低要求，请升级', 'bad'],
  no_limit: ['未设下限', ''],
  unknown: ['未确定（网络失败 = fail-open，不阻断）', ''],
};
const DECISION_PENDING = ['未检查（启动 4 秒后自动握手）', ''];

function asObject(value) {
  return value && typeof value === 'object' ? value : {};
}

function buildAbout(info, status) {
  const frag = document.createDocumentFragment();
  const section = (title) => {
    const h = document.createElement('div');
    h.className = 'about-sec';
    h.textContent = title;
    frag.appendChild(h);
  };
  const row = (key, value, cls) => {
    const r = document.createElement('div');
    r.className = 'about-kv';
    const k = document.createElement('div');
    k.className = 'k';
    k.textContent = key;
    const v = document.createElement('div');
    v.className = cls ? 'v ' + cls : 'v';
    v.textContent = value;
    r.append(k, v);
    frag.appendChild(r);
  };

  section('版本');
  row('客户端版本', text(status.version) || '(未知)');
  row('数据根目录', text(info.root));
  row('日志目录', text(info.logs));

  section('行为开关（P0-1 生效值）');
  const switches = Array.isArray(info.behavior_switches) ? info.behavior_switches : [];
  for (const sw of switches) {
    const value = text(sw && sw.value);
    row(text(sw && sw.name), value, value === '(内置默认)' ? 'ok' : 'bad');
  }
  if (switches.length === 0) row('behavior_switches', '(无返回)');

  section('版本握手（相对云端）');
  const vc = asObject(info.version_compat);
  const decision = text(vc.decision);
  const [label, decisionCls] = hasOwn(DECISIONS, decision) ? DECISIONS[decision] : DECISION_PENDING;
  row('判定', label + '（' + (decision || 'pending') + '）', decisionCls);
  const optional = (key, value, cls) => { if (value !== '') row(key, value, cls); };
  optional('当前版本', text(vc.current));
  optional('云端最低要求', text(vc.min_client), decision === 'below' ? 'bad' : '');
  optional('云端最新版', text(vc.latest));
  optional('数据来源', text(vc.source));
  optional('错误', text(vc.error), 'bad');

  section('自动更新');
  const au = asObject(info.auto_update);
  row('已检查', au.checked === true ? '是' : '否（启动 6 秒后自动检查）');
  if (hasOwn(au, 'available')) {
    if (au.available === true) {
      row('有新版本', '是（' + text(au.latest) + (au.forced === true ? '，强制' : '') + '）', 'bad');
    } else {
      row('有新版本', '否', 'ok');
    }
  }
  optional('错误', text(au.error), 'bad');

  section('摘要日志');
  const logs = Array.isArray(info.log_files) ? info.log_files : [];
  for (const f of logs.slice(-3)) {
    const kb = Math.round((Number(f && f.bytes) || 0) / 1024);
    row(text(f && f.name), kb + ' KB');
  }
  if (logs.length === 0) row('log 文件', '(今天还没有)');

  const note = document.createElement('div');
  note.className = 'about-note';
  note.textContent = '说明：行为开关出现非「(内置默认)」的值 = 包内默认被改动（配置漂移）；版本握手判定为红色 = 本机已低于云端要求，请尽快升级。';
  frag.appendChild(note);
  return frag;
}

async function loadAbout() {
  aboutBody.textContent = '加载中...';
  let info;
  let status;
  try {
    [info, status] = await Promise.all([
      callCommand('vt_data_info', {}),
      callCommand('get_status', {}),
    ]);
  } catch (err) {
    aboutBody.textContent = '加载失败：' + errorText(err);
    return;
  }
  aboutBody.replaceChildren(buildAbout(asObject(info), asObject(status)));
}

// ---- wiring ----

function openView(view) {
  // A pending entering time-out must not pull the user back to the login view.
  isEntering = false;
  hide(enteringView);
  hide(loginView);
  show(view);
}

loginBtn.addEventListener('click', () => { submitLogin(); });
passwordInput.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.isComposing) submitLogin();
});
$('toRepair').addEventListener('click', (e) => {
  e.preventDefault();
  openView(repairView);
  runSelfCheck();
});
$('toAbout').addEventListener('click', (e) => {
  e.preventDefault();
  openView(aboutView);
  loadAbout();
});
diagBtn.addEventListener('click', () => { runSelfCheck(); });
fixAllBtn.addEventListener('click', () => { runRepair(fixAllActions()); });
exportBtn.addEventListener('click', () => { exportDiagnostics(); });
backBtn.addEventListener('click', () => { hide(repairView); show(loginView); });
aboutRefreshBtn.addEventListener('click', () => { loadAbout(); });
aboutBackBtn.addEventListener('click', () => { hide(aboutView); show(loginView); });

pollStatus();
setInterval(pollStatus, 2000);
