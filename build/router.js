// Page addresses of the app. The server answers index.html for every address
// that names no file, so each of these can be loaded directly or bookmarked.

const routes = [];

export function route(pattern, view) {
  routes.push({ pattern, view });
}

let render = () => {};

export function start(onRoute) {
  render = onRoute;
  // Views put the scroll position back themselves once their data is in.
  history.scrollRestoration = 'manual';
  window.addEventListener('popstate', () => show(location.pathname,
    { restoreFocus: false, fromHistory: true, scrollY: history.state?.scrollY }));
  document.addEventListener('click', followLink);
  show(location.pathname, { restoreFocus: false });
}

// path may carry a query string; routes match on the path alone. The page
// being left keeps its scroll position in its history entry for Back.
export function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, '', path);
  else if (path !== location.pathname + location.search) {
    history.replaceState({ ...history.state, scrollY: window.scrollY }, '');
    history.pushState(null, '', path);
  }
  show(new URL(path, location.href).pathname, { restoreFocus: true });
}

function show(path, options) {
  for (const { pattern, view } of routes) {
    const match = pattern.exec(path);
    if (match) {
      render(view, match.slice(1).map(decodePart), options);
      return;
    }
  }
  render(null, [path], options);
}

function decodePart(part) {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

// In-app links carry data-nav; plain clicks on them stay in the page, while
// modified clicks (new tab, download) keep the browser's own behaviour.
function followLink(event) {
  if (event.defaultPrevented || event.button !== 0) return;
  if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest('a[data-nav]');
  if (!link || link.origin !== location.origin) return;
  event.preventDefault();
  navigate(link.pathname + link.search);
}
