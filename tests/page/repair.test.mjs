import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from './harness.mjs';

const env = pageSuite({ before, after });

const GREEN = 'rgb(21, 128, 61)';
const RED = 'rgb(220, 38, 38)';
const RESTART_NOTE = '⚠️ 部分修复需要**重启客户端**后生效。';
const EXPORT_DONE = '已打开所在文件夹 —— 请把该 zip 发给支持团队。';

const item = (severity, title, extra = {}) => ({
  id: 'x', severity, title, detail: '', fixable: false, action: '', manual: '', ...extra,
});
const diagnoseReply = (items) => ({
  ok: { success: true, report: { ok: true, issues: 0, checked_at: 1700000000, items }, actions: [] },
});

// What the repair view shows: summary, items, fix-all button, message and buttons.
async function repairState(p) {
  return p.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const msg = el('repairMsg');
    const items = [...el('repairItems').children].map((row) => {
      const body = row.querySelector('.body');
      const line = (cls) => body.querySelector(':scope > .' + cls)?.textContent ?? null;
      const btn = body.querySelector(':scope > button.mini-btn');
      return {
        cls: row.className,
        ico: row.querySelector('.ico').textContent,
        t: line('t'),
        d: line('d'),
        m: line('m'),
        fix: btn ? btn.dataset.action : null,
        markup: body.querySelectorAll('.t *, .d *, .m *').length,
      };
    });
    return {
      sum: el('repairSum').textContent,
      items,
      fixAll: getComputedStyle(el('fixAllBtn')).display === 'block',
      msg: msg.classList.contains('show') ? msg.textContent : null,
      msgColor: getComputedStyle(msg).color,
      diag: [el('diagBtn').textContent, el('diagBtn').disabled],
      export: [el('exportBtn').textContent, el('exportBtn').disabled],
    };
  });
}

async function openRepair(replies) {
  const p = await env.open(replies);
  assert.deepEqual((await repairState(p)).diag, ['开始自检', false]);
  assert.equal(await p.text('repairSum'), '尚未自检');
  await p.click('toRepair');
  assert.deepEqual(await p.views(), ['repairView']);
  return p;
}

test('self-check summary and items', async (t) => {
  const rows = [
    {
      name: 'all ok, an ok item fixable with its own button',
      items: [
        item('ok', 'sidecar 正常'),
        item('ok', '执行宿主运行中', { fixable: true, action: 'restart_exec_host', detail: 'pid 42' }),
        item('ok', '缓存', { manual: '无需处理' }),
      ],
      sum: '自检完成：未发现问题（3 项全部正常）',
      items_: [
        { cls: 'repair-item', ico: '✅', t: 'sidecar 正常', d: null, m: null, fix: null },
        { cls: 'repair-item', ico: '✅', t: '执行宿主运行中', d: 'pid 42', m: null, fix: 'restart_exec_host' },
        { cls: 'repair-item', ico: '✅', t: '缓存', d: null, m: '无需处理', fix: null },
      ],
      fixAll: false,
    },
    { name: 'empty list', items: [], sum: '自检完成：未发现问题（0 项全部正常）', items_: [], fixAll: false },
    {
      name: 'unknown severity counts and looks plain',
      items: [item('ok', 'a'), item('critical', '未知级别')],
      sum: '自检完成：发现 1 项需处理',
      items_: [
        { cls: 'repair-item', ico: '✅', t: 'a', d: null, m: null, fix: null },
        { cls: 'repair-item', ico: '·', t: '未知级别', d: null, m: null, fix: null },
      ],
      fixAll: false,
    },
    {
      name: 'fixable without action gets no button and no fix-all',
      items: [item('error', '配置损坏', { fixable: true, action: '', manual: '请手动删除' }), item('warn', '残留', { action: 'clean_downloads' })],
      sum: '自检完成：发现 2 项需处理',
      items_: [
        { cls: 'repair-item err', ico: '⛔', t: '配置损坏', d: null, m: '请手动删除', fix: null },
        { cls: 'repair-item warn', ico: '⚠️', t: '残留', d: null, m: null, fix: null },
      ],
      fixAll: false,
    },
    {
      name: 'texts show literally',
      items: [item('warn', '<b>粗</b> & *星*', { detail: '**d** &amp; <i>i</i>', manual: '<script>x()</script>', fixable: true, action: 'clean_downloads' })],
      sum: '自检完成：发现 1 项需处理',
      items_: [
        { cls: 'repair-item warn', ico: '⚠️', t: '<b>粗</b> & *星*', d: '**d** &amp; <i>i</i>', m: '<script>x()</script>', fix: 'clean_downloads' },
      ],
      fixAll: true,
    },
  ];
  // One page: each row is a fresh self-check from the button.
  const p = await openRepair({ diagnose: diagnoseReply([]) });
  try {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await p.setReply('diagnose', diagnoseReply(row.items));
        await p.click('diagBtn');
        const st = await repairState(p);
        assert.equal(st.sum, row.sum);
        assert.deepEqual(st.items.map(({ markup, ...rest }) => rest), row.items_);
        assert.ok(st.items.every((it) => it.markup === 0), 'no markup inside items');
        assert.equal(st.fixAll, row.fixAll);
        assert.deepEqual(st.diag, ['重新自检', false]);
      });
    }
  } finally {
    await p.close();
  }
});

test('fix-all runs each fixable action once, in order of first appearance', async () => {
  const items = [
    item('ok', '宿主', { fixable: true, action: 'restart_exec_host' }),
    item('warn', '下载残留 1', { fixable: true, action: 'clean_downloads' }),
    item('error', '配置', { fixable: false, action: 'reset_config' }),
    item('warn', '无动作', { fixable: true, action: '' }),
    item('error', '下载残留 2', { fixable: true, action: 'clean_downloads' }),
    item('ok', '缓存', { fixable: true, action: 'clean_caches' }),
  ];
  const p = await openRepair({ diagnose: diagnoseReply(items), repair: { defer: true } });
  try {
    assert.equal((await repairState(p)).fixAll, true);
    await p.click('fixAllBtn');
    const [call] = await p.calls('repair');
    assert.deepEqual(call.args, { actions: ['restart_exec_host', 'clean_downloads', 'clean_caches'] });
    const st = await repairState(p);
    assert.equal(st.msg, '正在修复...');
    assert.equal(st.msgColor, GREEN);

    // An item's own button repairs that action alone.
    await p.page.click('#repairItems .repair-item:nth-child(6) .mini-btn');
    assert.deepEqual((await p.calls('repair'))[1].args, { actions: ['clean_caches'] });
  } finally {
    await p.close();
  }
});

test('self-check running and failing', async () => {
  const good = diagnoseReply([item('warn', '残留', { fixable: true, action: 'clean_downloads' })]);
  const p = await openRepair({ diagnose: { defer: true } });
  try {
    assert.deepEqual((await repairState(p)).diag, ['自检中...', true]);
    await p.settle('diagnose', good);
    const rendered = await repairState(p);

    const failures = [
      [{ err: 'Error:  诊断进程崩溃' }, '诊断进程崩溃'],
      [{ ok: { success: true } }, null],
      [{ ok: { success: true, report: { ok: true } } }, null],
      [{ ok: null }, null],
    ];
    for (const [plan, shown] of failures) {
      const previous = await repairState(p);
      await p.click('diagBtn');
      // The previous summary stays while a self-check runs; the message is cleared.
      const running = await repairState(p);
      assert.equal(running.sum, previous.sum);
      assert.equal(running.msg, null);
      await p.settle('diagnose', plan);
      const st = await repairState(p);
      assert.equal(st.sum, '自检失败', JSON.stringify(plan));
      if (shown) assert.equal(st.msg, shown);
      else assert.ok(st.msg && !st.msg.startsWith('Error'), `malformed reply explained: ${st.msg}`);
      assert.equal(st.msgColor, RED);
      assert.deepEqual(st.items, rendered.items);
      assert.equal(st.fixAll, true);
      assert.deepEqual(st.diag, ['重新自检', false]);
    }

    // The report survives failures: fix-all still works on it.
    await p.setReply('repair', { defer: true });
    await p.click('fixAllBtn');
    assert.deepEqual((await p.calls('repair'))[0].args, { actions: ['clean_downloads'] });

    // Leaving and reopening keeps the report until the new self-check ends.
    await p.click('backBtn');
    assert.deepEqual(await p.views(), ['loginView']);
    await p.click('toRepair');
    const reopened = await repairState(p);
    assert.deepEqual(reopened.items, rendered.items);
    assert.equal(reopened.msg, null, 'message cleared by the new self-check');
  } finally {
    await p.close();
  }
});

test('repair messages', async (t) => {
  const rows = [
    {
      name: 'all ok',
      results: [{ action: 'a', ok: true, message: '已重启执行宿主', needs_restart: false }, { action: 'a', ok: true, message: '已删除 3 个文件（1.2 MB）', needs_restart: false }],
      msg: '✅ 已重启执行宿主\n✅ 已删除 3 个文件（1.2 MB）',
      color: GREEN,
    },
    {
      name: 'one failure',
      results: [{ action: 'a', ok: true, message: '好了', needs_restart: false }, { action: 'a', ok: false, message: '未知修复项: zzz', needs_restart: false }],
      msg: '✅ 好了\n⛔ 未知修复项: zzz',
      color: RED,
    },
    {
      name: 'restart note',
      results: [{ action: 'a', ok: true, message: '配置已重置', needs_restart: true }],
      msg: '✅ 配置已重置\n\n' + RESTART_NOTE,
      color: GREEN,
    },
    {
      name: 'failure with restart note, markup literal',
      results: [{ action: 'a', ok: false, message: '<b>x</b> & *y*', needs_restart: true }, { action: 'a', ok: true, message: '', needs_restart: false }],
      msg: '⛔ <b>x</b> & *y*\n✅ \n\n' + RESTART_NOTE,
      color: RED,
    },
    { name: 'empty result list', results: [], msg: null },
  ];
  const items = [item('warn', '残留', { fixable: true, action: 'clean_downloads' })];
  const p = await openRepair({ diagnose: diagnoseReply(items) });
  try {
    for (const row of rows) {
      await t.test(row.name, async () => {
        const before = (await p.calls('diagnose')).length;
        await p.setReply('repair', { ok: { success: true, results: row.results } });
        // The follow-up self-check renders a fresh report beside the message.
        await p.setReply('diagnose', diagnoseReply([item('ok', '已清理 ' + row.name)]));
        await p.click('fixAllBtn');
        const st = await repairState(p);
        assert.equal(st.msg, row.msg);
        if (row.color) assert.equal(st.msgColor, row.color);
        assert.equal((await p.calls('diagnose')).length, before + 1);
        assert.equal(st.items[0].t, '已清理 ' + row.name);
        assert.ok(await p.page.$eval('#repairMsg', (el) => el.children.length === 0));
        // Put the fixable report back for the next row.
        await p.setReply('diagnose', diagnoseReply(items));
        await p.click('diagBtn');
      });
    }
  } finally {
    await p.close();
  }
});

test('repair failures and a failing follow-up self-check', async () => {
  const items = [item('error', '宿主未运行', { fixable: true, action: 'restart_exec_host' })];
  const p = await openRepair({ diagnose: diagnoseReply(items) });
  try {
    for (const [plan, shown] of [
      [{ err: 'Error: Command repair not allowed by ACL' }, '修复失败：Command repair not allowed by ACL'],
      [{ ok: { success: true } }, null],
    ]) {
      const before = (await p.calls('diagnose')).length;
      await p.setReply('repair', plan);
      await p.page.click('#repairItems .mini-btn');
      const st = await repairState(p);
      if (shown) assert.equal(st.msg, shown);
      else assert.match(st.msg, /^修复失败：\S/);
      assert.equal(st.msgColor, RED);
      assert.equal((await p.calls('diagnose')).length, before, 'no self-check after a failed repair');
    }

    await p.setReply('repair', { ok: { success: true, results: [{ action: 'restart_exec_host', ok: true, message: '已重启', needs_restart: false }] } });
    await p.setReply('diagnose', { err: '自检超时' });
    await p.page.click('#repairItems .mini-btn');
    const st = await repairState(p);
    assert.equal(st.sum, '自检失败');
    assert.equal(st.msg, '自检超时');
    assert.equal(st.msgColor, RED);
  } finally {
    await p.close();
  }
});

test('export messages', async (t) => {
  const rows = [
    { name: 'package written', collect: { ok: { ok: true, path: 'C:\\data\\diagnostics\\diag-20250301.zip' } }, open: { ok: { success: true, dir: 'C:\\data\\diagnostics' } }, msg: '诊断包已生成：C:\\data\\diagnostics\\diag-20250301.zip\n' + EXPORT_DONE, color: GREEN, opened: 1 },
    { name: 'reply without path', collect: { ok: { ok: true } }, open: { ok: { success: true } }, msg: '诊断包已生成：\n' + EXPORT_DONE, color: GREEN, opened: 1 },
    { name: 'path with markup', collect: { ok: { ok: true, path: '/tmp/<b>&amp;*.zip' } }, open: { ok: {} }, msg: '诊断包已生成：/tmp/<b>&amp;*.zip\n' + EXPORT_DONE, color: GREEN, opened: 1 },
    { name: 'collect rejects', collect: { err: 'Error: 未找到 sidecar（客户端未正确安装）' }, open: { ok: {} }, msg: '导出诊断包失败：未找到 sidecar（客户端未正确安装）', color: RED, opened: 0 },
    // No file manager (a bare X server): the package is still there, and the message says where.
    { name: 'opening the folder rejects', collect: { ok: { ok: true, path: '/d/x.zip' } }, open: { err: '打开目录失败：no handler' }, msg: '诊断包已生成：/d/x.zip\n无法打开所在文件夹（打开目录失败：no handler），请手动前往上述位置，把该 zip 发给支持团队。', color: RED, opened: 1 },
  ];
  const p = await openRepair({ diagnose: diagnoseReply([]) });
  try {
    for (const row of rows) {
      await t.test(row.name, async () => {
        const before = (await p.calls('open_diagnostics_dir')).length;
        await p.setReply('collect_diagnostics', row.collect);
        await p.setReply('open_diagnostics_dir', row.open);
        await p.click('exportBtn');
        const st = await repairState(p);
        assert.equal(st.msg, row.msg);
        assert.equal(st.msgColor, row.color);
        assert.deepEqual(st.export, ['导出诊断包（交给支持）', false]);
        assert.equal((await p.calls('open_diagnostics_dir')).length - before, row.opened);
      });
    }

    // While collecting, only the export button is busy and the message stays.
    await p.setReply('collect_diagnostics', { defer: true });
    await p.click('exportBtn');
    const st = await repairState(p);
    assert.deepEqual(st.export, ['收集中...', true]);
    assert.equal(st.msg, rows.at(-1).msg);
    assert.deepEqual(st.diag, ['重新自检', false]);
    assert.equal((await p.calls('open_diagnostics_dir')).length, 4, 'folder opened only after collecting');
  } finally {
    await p.close();
  }
});

test('mixed report screenshot', async () => {
  const items = [
    item('ok', 'sidecar 已就绪', { detail: 'C:\\Program Files\\Veltrano\\sidecar' }),
    item('error', '本地执行宿主未运行', { detail: 'exec host 进程不存在', fixable: true, action: 'restart_exec_host' }),
    item('warn', '更新下载目录有 3 个残留文件', { detail: '共 12.4 MB', fixable: true, action: 'clean_downloads', manual: '也可手动删除 updates/downloads 目录' }),
  ];
  const p = await openRepair({
    diagnose: diagnoseReply(items),
    repair: { ok: { success: true, results: [{ action: 'restart_exec_host', ok: true, message: '执行宿主已重启', needs_restart: false }, { action: 'clean_downloads', ok: false, message: '删除失败：文件被占用', needs_restart: true }] } },
  });
  try {
    await p.click('fixAllBtn');
    await p.shot('repair-mixed');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});
