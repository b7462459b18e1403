// The extension's script on the creator centres: a button that binds the
// signed-in account to the workbench and, on a publish page, the draft that
// the workbench prepared, filled in once by itself and again on a button.
// The centres are single-page apps: a publish page is often reached without
// loading a document, so the page address is watched, not read once.
import { creatorPlatform, isPublishPage } from '../../lib/creator.js';
import { readCreatorProfile, fillPublishForm, hasPublishForm } from '../../lib/page_reader.js';

(() => {
  const platform = creatorPlatform(location.href);
  if (!platform) return;

  const bar = document.createElement('div');
  bar.id = 'vantrel-creator-bar';
  bar.style.cssText = 'position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;flex-direction:column;'
    + 'gap:6px;align-items:flex-end;font:13px system-ui,sans-serif';
  const status = document.createElement('div');
  status.id = 'vantrel-creator-status';
  status.setAttribute('role', 'status');
  status.style.cssText = 'background:#fff;border:1px solid #d0d7de;border-radius:6px;padding:4px 8px;max-width:320px';
  status.hidden = true;
  const button = (id, label, onClick) => {
    const element = document.createElement('button');
    element.id = id;
    element.type = 'button';
    element.textContent = label;
    element.style.cssText = 'padding:6px 12px;border-radius:6px;border:1px solid #1f6feb;background:#1f6feb;color:#fff;cursor:pointer';
    element.addEventListener('click', onClick);
    return element;
  };
  const show = (text) => {
    status.hidden = false;
    status.textContent = text;
  };

  const ask = async (message) => {
    try {
      return await chrome.runtime.sendMessage(message);
    } catch {
      return { ok: false, error: '扩展后台没有响应，请刷新页面后再试' };
    }
  };

  bar.append(status, button('vantrel-bind', '绑定当前账号到工作台', async () => {
    const profile = readCreatorProfile(document, platform, location.href);
    if (!profile.nickname) {
      show('没有在页面上找到账号昵称，请登录创作者中心后再试');
      return;
    }
    const result = await ask({ type: 'bind', profile });
    show(result?.ok ? `已绑定账号「${profile.nickname}」到工作台` : result?.error ?? '绑定失败');
  }));

  async function fill(manual) {
    const result = await ask({ type: 'draft', platform, manual });
    if (!result?.ok) {
      if (manual) show(result?.error ?? '读取草稿失败');
      return;
    }
    if (!result.draft) {
      if (manual) show('工作台没有待发布的草稿');
      return;
    }
    const filled = fillPublishForm(document, result.draft);
    show(filled.length ? `已填入草稿「${result.draft.title || '无标题'}」` : '没有在页面上找到可填写的表单');
  }

  const fillButton = button('vantrel-fill', '填入工作台草稿', () => fill(true));
  const mount = () => document.body.append(bar);
  if (document.body) mount();
  else document.addEventListener('DOMContentLoaded', mount, { once: true });

  // Each arrival at a publish page asks for the draft once the form shows
  // (the page's own scripts draw it, often late), or not at all when the
  // form does not come within a minute or the page is left first.
  let address = null;
  function pageChanged() {
    if (location.href === address) return;
    address = location.href;
    const publish = isPublishPage(address);
    if (publish && !fillButton.isConnected) bar.append(fillButton);
    if (!publish) fillButton.remove();
    if (!publish) return;
    const arrival = address;
    const started = Date.now();
    const waitForForm = () => {
      if (location.href !== arrival) return;
      if (hasPublishForm(document)) fill(false);
      else if (Date.now() - started < 60000) setTimeout(waitForForm, 500);
    };
    waitForForm();
  }
  pageChanged();
  // Same-document navigations (history.pushState, back and forward) are
  // events of the window's navigation, which this world hears too.
  if (typeof navigation !== 'undefined') navigation.addEventListener('currententrychange', pageChanged);
  window.addEventListener('popstate', pageChanged);
})();
