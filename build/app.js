// Entry point: the page shell, the routes and the hand-over between views.
import { route, start } from './router.js';
import { replaceChildren } from './dom.js';
import { catalogueView } from './catalogue.js';
import { detailsView } from './details.js';
import { createView } from './create.js';
import { notFoundView } from './not_found.js';
import { compareView } from './compare.js';

route(/^\/?$/, catalogueView);
route(/^\/new\/?$/, createView);
route(/^\/simulations\/([^/]+)\/?$/, detailsView);
route(/^\/compare\/?$/, compareView);

const main = document.getElementById('main');
let current = { leave: () => {} };

start((view, params, { restoreFocus, fromHistory, scrollY }) => {
  current.leave();
  // Each view gets a signal that turns true when the user has moved on, so
  // answers that arrive late are dropped instead of drawn over the next page.
  // onLeave(fn) has fn called then, to let go of what outlives an answer
  // (an open stream of changes, say).
  const state = { left: false, leaving: [] };
  current = {
    leave: () => {
      state.left = true;
      for (const fn of state.leaving) fn();
    },
  };
  replaceChildren(main);
  (view || notFoundView)(main, params, {
    isCurrent: () => !state.left, onLeave: (fn) => state.leaving.push(fn), navigated: restoreFocus || fromHistory, scrollY,
  });
  markCurrentLink(location.pathname);
  if (restoreFocus) {
    const heading = main.querySelector('h1');
    (heading || main).focus({ preventScroll: false });
    window.scrollTo(0, 0);
  }
});

function markCurrentLink(path) {
  for (const link of document.querySelectorAll('.site-header nav a[data-nav]')) {
    if (link.pathname === path) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}
