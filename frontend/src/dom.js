// @ts-check
// Building the page's own elements. Every text goes in as text, never as
// markup: names, details, paths and messages come from the shell, its
// services or the network, and the page may call every shell command.

/**
 * @typedef {{ id?: string, className?: string, text?: string | number | null,
 *   attrs?: Record<string, string>, hidden?: boolean }} ElementProps
 */

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {ElementProps} [props]
 * @param {Array<Node | string | null | undefined | false>} [children]
 * @returns {HTMLElementTagNameMap[K]}
 */
export function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  if (props.id) node.id = props.id;
  if (props.className) node.className = props.className;
  if (props.text !== undefined && props.text !== null) node.textContent = String(props.text);
  for (const [name, value] of Object.entries(props.attrs ?? {})) node.setAttribute(name, value);
  if (props.hidden) node.classList.add('hidden');
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child);
  }
  return node;
}

// A button that never submits anything.
/**
 * @param {string} id
 * @param {string} text
 * @param {string} [className]
 */
export function button(id, text, className = 'btn btn-secondary') {
  const node = el('button', { id, className, text });
  node.type = 'button';
  return node;
}

// A status badge: class "status-" plus the kind in lower case.
/**
 * @param {string} kind
 * @param {string} label
 */
export function badge(kind, label) {
  return el('span', { className: `status-badge status-${String(kind).toLowerCase()}`, text: label });
}

// A diagnostics card with its header (title and an optional badge).
/**
 * @param {string} title
 * @param {HTMLElement | null} [headerBadge]
 * @param {string} [extraClass]
 */
export function card(title, headerBadge = null, extraClass = '') {
  const header = el('div', { className: 'card-header' }, [el('h3', { className: 'card-title', text: title }), headerBadge]);
  return el('div', { className: extraClass ? `card diagnostics-card ${extraClass}` : 'card diagnostics-card' }, [header]);
}

// The placeholder a card area shows until the first snapshot arrives.
/** @param {string} text */
export function loadingCard(text) {
  return el('div', { className: 'card diagnostics-card loading-card' }, [el('div', { className: 'spinner' }), el('span', { text })]);
}
