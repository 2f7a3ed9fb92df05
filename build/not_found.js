import { el, append } from './dom.js';

export function notFoundView(main, [path]) {
  document.title = 'Page not found · Tarnwell';
  append(main, [
    el('h1', { tabindex: '-1' }, 'Page not found'),
    el('p', {}, 'There is no page at ', el('code', {}, path), '.'),
    el('p', {}, el('a', { href: '/', dataset: { nav: '' } }, 'Go to the simulation catalogue')),
  ]);
}
