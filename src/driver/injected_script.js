// Helpers the driver installs in every document: element lookup by CSS, role and accessible
// name, text and test id (through open shadow roots), visibility and the checks before an
// action. Evaluating it defines globalThis.__kestrabelDriver once. Embedded in the program at
// build time.
//
// Roles and names follow WAI-ARIA 1.2, HTML-AAM's implicit roles and the accessible name
// computation (aria-labelledby, aria-label, labels, alt/title, content), computed here rather
// than read from the browser's accessibility tree: that tree cannot search names by pattern.
(() => {
if (globalThis.__kestrabelDriver) return;

const normalize = (text) => (text || '').replace(/\s+/g, ' ').trim();

function flatParent(node) {
  if (node.assignedSlot) return node.assignedSlot;
  if (node.parentElement) return node.parentElement;
  const parent = node.parentNode;
  return parent && parent.nodeType === 11 && parent.host ? parent.host : null;
}

function composedParent(node) {
  const parent = node.parentNode;
  if (!parent) return null;
  return parent.nodeType === 11 && parent.host ? parent.host : parent;
}

function containsComposed(outer, inner) {
  for (let node = inner; node; node = composedParent(node)) if (node === outer) return true;
  return false;
}

// Every element below scope in page order; a shadow root's content comes before the host's
// own children, as it is rendered in their place.
function descendants(scope) {
  const out = [];
  const walk = (parent) => {
    for (let child = parent.firstElementChild; child; child = child.nextElementSibling) {
      out.push(child);
      if (child.shadowRoot) walk(child.shadowRoot);
      walk(child);
    }
  };
  if (scope.nodeType === 1 && scope.shadowRoot) walk(scope.shadowRoot);
  walk(scope);
  return out;
}

function style(element) { return getComputedStyle(element); }

function isVisible(element) {
  if (!element.isConnected) return false;
  const computed = style(element);
  if (computed.display === 'contents') {
    const children = element.shadowRoot ? element.shadowRoot.children : element.children;
    for (const child of children) if (isVisible(child)) return true;
    return false;
  }
  if (computed.visibility !== 'visible') return false;
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
}

function hiddenFromAssistiveTech(element) {
  if (!element.isConnected) return true;
  for (let node = element; node; node = flatParent(node)) {
    if (node.nodeType !== 1) continue;
    if (node.getAttribute('aria-hidden') === 'true') return true;
    if (style(node).display === 'none') return true;
  }
  const visibility = style(element).visibility;
  return visibility === 'hidden' || visibility === 'collapse';
}

const HEADINGS = new Set(['h1', 'h2', 'h3', 'h4', 'h5', 'h6']);
const TEXT_INPUTS = new Set(['email', 'tel', 'text', 'url', '']);
const SECTIONING = new Set(['article', 'aside', 'main', 'nav', 'section']);

function hasOwnLabel(element) {
  return !!(normalize(element.getAttribute('aria-label')) || element.getAttribute('aria-labelledby'));
}

function inputRole(element) {
  const type = (element.getAttribute('type') || '').toLowerCase();
  if (['button', 'image', 'reset', 'submit'].includes(type)) return 'button';
  if (type === 'checkbox') return 'checkbox';
  if (type === 'radio') return 'radio';
  if (type === 'range') return 'slider';
  if (type === 'number') return 'spinbutton';
  if (type === 'hidden') return null;
  if (type === 'search') return element.hasAttribute('list') ? 'combobox' : 'searchbox';
  if (TEXT_INPUTS.has(type)) return element.hasAttribute('list') ? 'combobox' : 'textbox';
  return type === 'password' || type === 'file' || type === 'color' ? null : 'textbox';
}

function insideRole(element, roles) {
  for (let node = flatParent(element); node; node = flatParent(node)) {
    if (node.nodeType === 1 && roles.includes(roleOf(node))) return true;
  }
  return false;
}

function implicitRole(element) {
  const tag = element.localName;
  if (HEADINGS.has(tag)) return 'heading';
  switch (tag) {
    case 'a': case 'area': return element.hasAttribute('href') ? 'link' : null;
    case 'article': return 'article';
    case 'aside': return 'complementary';
    case 'blockquote': return 'blockquote';
    case 'button': return 'button';
    case 'caption': return 'caption';
    case 'code': return 'code';
    case 'datalist': return 'listbox';
    case 'dd': return 'definition';
    case 'del': return 'deletion';
    case 'details': return 'group';
    case 'dialog': return 'dialog';
    case 'dt': return 'term';
    case 'em': return 'emphasis';
    case 'fieldset': return 'group';
    case 'figure': return 'figure';
    case 'footer': case 'header': {
      for (let node = flatParent(element); node; node = flatParent(node)) {
        if (node.nodeType === 1 && SECTIONING.has(node.localName)) return null;
      }
      return tag === 'footer' ? 'contentinfo' : 'banner';
    }
    case 'form': return 'form';
    case 'hr': return 'separator';
    case 'img': return element.getAttribute('alt') === '' && !element.title ? 'presentation' : 'img';
    case 'input': return inputRole(element);
    case 'ins': return 'insertion';
    case 'li': return 'listitem';
    case 'main': return 'main';
    case 'menu': case 'ol': case 'ul': return 'list';
    case 'meter': return 'meter';
    case 'nav': return 'navigation';
    case 'optgroup': return 'group';
    case 'option': return 'option';
    case 'output': return 'status';
    case 'p': return 'paragraph';
    case 'progress': return 'progressbar';
    case 'search': return 'search';
    case 'section': return hasOwnLabel(element) ? 'region' : null;
    case 'select': return element.multiple || element.size > 1 ? 'listbox' : 'combobox';
    case 'strong': return 'strong';
    case 'table': return 'table';
    case 'tbody': case 'tfoot': case 'thead': return 'rowgroup';
    case 'td': return insideRole(element, ['grid', 'treegrid']) ? 'gridcell' : 'cell';
    case 'textarea': return 'textbox';
    case 'th': return element.getAttribute('scope') === 'row' ? 'rowheader' : 'columnheader';
    case 'time': return 'time';
    case 'tr': return 'row';
  }
  return null;
}

function roleOf(element) {
  const explicit = (element.getAttribute('role') || '').trim().split(/\s+/)[0];
  if (explicit) return explicit === 'none' ? 'presentation' : explicit;
  return implicitRole(element);
}

const NAME_FROM_CONTENT = new Set([
  'button', 'cell', 'checkbox', 'columnheader', 'gridcell', 'heading', 'link', 'menuitem',
  'menuitemcheckbox', 'menuitemradio', 'option', 'radio', 'row', 'rowheader', 'switch', 'tab',
  'tooltip', 'treeitem', 'caption', 'code', 'term', 'definition', 'deletion', 'emphasis',
  'insertion', 'strong', 'time',
]);
const SKIPPED = new Set(['script', 'style', 'noscript', 'template']);

function isInline(element) {
  return style(element).display.startsWith('inline');
}

function byId(element, id) {
  const root = element.getRootNode();
  return (root.getElementById ? root.getElementById(id) : null) || document.getElementById(id);
}

function embeddedValue(element, role) {
  if (role === 'textbox' || role === 'searchbox') {
    return 'value' in element ? element.value : element.textContent;
  }
  if (role === 'combobox' || role === 'listbox') {
    if (element.localName === 'select') {
      return Array.from(element.selectedOptions).map((option) => option.textContent).join(' ');
    }
    const chosen = element.querySelector('[aria-selected="true"]');
    return chosen ? chosen.textContent : ('value' in element ? element.value : '');
  }
  if (['slider', 'spinbutton', 'progressbar', 'scrollbar', 'meter'].includes(role)) {
    return element.getAttribute('aria-valuetext') || element.getAttribute('aria-valuenow') ||
        ('value' in element ? String(element.value) : '');
  }
  return null;
}

function contentName(element, context) {
  const inner = { ...context, inContent: true };
  let text = '';
  let children;
  if (element.shadowRoot) children = element.shadowRoot.childNodes;
  else if (element.localName === 'slot') {
    const assigned = element.assignedNodes();
    children = assigned.length ? assigned : element.childNodes;
  } else children = element.childNodes;
  for (const child of children) {
    if (child.nodeType === 3) text += child.data;
    else if (child.nodeType === 1 && !SKIPPED.has(child.localName)) {
      const part = nameOf(child, inner, false);
      text += isInline(child) ? part : ' ' + part + ' ';
    }
  }
  return text;
}

function nativeName(element, role, context) {
  const tag = element.localName;
  if (tag === 'input') {
    const type = (element.getAttribute('type') || '').toLowerCase();
    if (['button', 'submit', 'reset'].includes(type)) {
      return element.value || (type === 'submit' ? 'Submit' : type === 'reset' ? 'Reset' : '');
    }
    if (type === 'image') return element.getAttribute('alt') || element.value || 'Submit';
  }
  if (element.labels && element.labels.length) {
    const names = Array.from(element.labels)
        .map((label) => contentName(label, { ...context, inContent: true }))
        .map(normalize).filter(Boolean);
    if (names.length) return names.join(' ');
  }
  if (tag === 'img' || tag === 'area' || (tag === 'input' && element.type === 'image')) {
    const alt = element.getAttribute('alt');
    if (alt) return alt;
  }
  const captions = { fieldset: 'legend', figure: 'figcaption', table: 'caption' };
  if (captions[tag]) {
    const caption = Array.from(element.children).find((child) => child.localName === captions[tag]);
    if (caption) return contentName(caption, { ...context, inContent: true });
  }
  if (tag === 'svg') {
    const title = Array.from(element.children).find((child) => child.localName === 'title');
    if (title) return title.textContent;
  }
  return '';
}

function nameOf(element, context, isRoot) {
  if (context.visited.has(element)) return '';
  context.visited.add(element);
  if (!context.inLabelledBy && !isRoot && hiddenFromAssistiveTech(element)) return '';
  if (!context.inLabelledBy) {
    const ids = (element.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean);
    const parts = ids.map((id) => byId(element, id)).filter(Boolean)
        .map((target) => nameOf(target, { ...context, inLabelledBy: true, inContent: true }, false));
    const joined = normalize(parts.join(' '));
    if (joined) return joined;
  }
  const role = roleOf(element);
  if (!isRoot && context.inContent) {
    const value = embeddedValue(element, role);
    if (value !== null) return value;
  }
  const label = element.getAttribute('aria-label');
  if (label && label.trim()) return label;
  if (role !== 'presentation') {
    const native = nativeName(element, role, context);
    if (normalize(native)) return native;
  }
  if (context.inContent || NAME_FROM_CONTENT.has(role)) {
    const text = contentName(element, context);
    if (normalize(text)) return text;
  }
  const title = element.getAttribute('title');
  if (title && title.trim()) return title;
  if (isRoot) return element.getAttribute('placeholder') || '';
  return '';
}

function accessibleName(element) {
  return normalize(nameOf(element, { visited: new Set(), inLabelledBy: false, inContent: false }, true));
}

function pattern(given) {
  return new RegExp(given.source, given.flags.replace(/[gy]/g, ''));
}

function textOf(node, cache) {
  if (cache.has(node)) return cache.get(node);
  let text = '';
  let children;
  if (node.nodeType === 1 && node.shadowRoot) children = node.shadowRoot.childNodes;
  else if (node.nodeType === 1 && node.localName === 'slot') {
    const assigned = node.assignedNodes();
    children = assigned.length ? assigned : node.childNodes;
  } else children = node.childNodes;
  for (const child of children) {
    if (child.nodeType === 3) text += child.data;
    else if (child.nodeType === 1 && !SKIPPED.has(child.localName)) text += textOf(child, cache);
  }
  cache.set(node, text);
  return text;
}

function childElements(element) {
  const own = Array.from(element.children);
  return element.shadowRoot ? Array.from(element.shadowRoot.children).concat(own) : own;
}

function matcher(step) {
  switch (step.kind) {
    case 'css':
      return (element) => element.matches(step.selector);
    case 'testid':
      return (element) => element.getAttribute('data-testid') === step.value;
    case 'role': {
      const wanted = step.role === 'none' ? 'presentation' : step.role;
      const regex = step.pattern ? pattern(step.pattern) : null;
      return (element) => {
        if (roleOf(element) !== wanted || hiddenFromAssistiveTech(element)) return false;
        if (step.name !== undefined) return accessibleName(element) === step.name;
        if (regex) return regex.test(accessibleName(element));
        return true;
      };
    }
    case 'text': {
      const regex = pattern(step.pattern);
      const cache = new Map();
      const matches = (element) => !SKIPPED.has(element.localName) &&
          regex.test(normalize(textOf(element, cache)));
      // The smallest elements holding the text, not every ancestor around them.
      return (element) => matches(element) && !childElements(element).some(matches);
    }
  }
  throw new Error('Unknown locator step ' + step.kind);
}

function search(scopes, step) {
  const test = matcher(step);
  const seen = new Set();
  const found = [];
  for (const scope of scopes) {
    for (const element of descendants(scope)) {
      if (seen.has(element)) continue;
      seen.add(element);
      if (test(element)) found.push(element);
    }
  }
  return found;
}

function query(steps) {
  let current = null;
  for (const step of steps) {
    switch (step.kind) {
      case 'and': {
        const other = new Set(query(step.other));
        current = (current || [document.documentElement]).filter((element) => other.has(element));
        break;
      }
      case 'visible':
        current = (current || []).filter(isVisible);
        break;
      case 'nth': {
        const list = current || [];
        const index = step.index < 0 ? list.length + step.index : step.index;
        current = index >= 0 && index < list.length ? [list[index]] : [];
        break;
      }
      default:
        current = search(current || [document], step);
    }
  }
  return current || [document.documentElement];
}

function isEnabled(element) {
  const tag = element.localName;
  if (['button', 'input', 'select', 'textarea', 'option', 'optgroup', 'fieldset'].includes(tag) &&
      element.matches(':disabled')) return false;
  for (let node = element; node; node = flatParent(node)) {
    if (node.nodeType === 1 && node.getAttribute('aria-disabled') === 'true') return false;
  }
  return true;
}

function describe(element) {
  let text = element.localName;
  if (element.id) text += '#' + element.id;
  if (typeof element.className === 'string' && element.className.trim()) {
    text += '.' + element.className.trim().split(/\s+/).slice(0, 3).join('.');
  }
  return text;
}

function hitTarget(x, y) {
  let root = document;
  let hit = null;
  for (let depth = 0; depth < 32; ++depth) {
    const next = root.elementFromPoint(x, y);
    if (!next || next === hit) break;
    hit = next;
    if (!next.shadowRoot) break;
    root = next.shadowRoot;
  }
  return hit;
}

function box(element) {
  const rect = element.getBoundingClientRect();
  return { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
}

// The next rendered frame; a page in a background tab draws none, so time stands in.
function nextFrame() {
  return new Promise((resolve) => {
    requestAnimationFrame(() => resolve());
    setTimeout(resolve, 100);
  });
}

async function prepareClick(element) {
  if (!isVisible(element)) return { state: 'hidden' };
  if (!isEnabled(element)) return { state: 'disabled' };
  // Every scrolling box counts, not only the window: an element clipped inside a scrolled
  // container is covered by the container's edge until it is scrolled into sight.
  if (element.scrollIntoViewIfNeeded) {
    element.scrollIntoViewIfNeeded(true);
  } else {
    element.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
  }
  // Stable means the same box over two rendered frames, both seen by this one look.
  let where = box(element);
  for (let frame = 0; frame < 2; ++frame) {
    const before = where;
    await nextFrame();
    if (!element.isConnected) return { state: 'hidden' };
    where = box(element);
    if (['x', 'y', 'width', 'height'].some((key) => before[key] !== where[key])) {
      return { state: 'moving', rect: where };
    }
  }
  const x = where.x + where.width / 2;
  const y = where.y + where.height / 2;
  const hit = hitTarget(x, y);
  if (!hit || !containsComposed(element, hit)) {
    return { state: 'covered', rect: where, cover: hit ? describe(hit) : 'nothing' };
  }
  return { state: 'ok', rect: where };
}

// The element that has the keyboard focus, looked for inside shadow roots too.
function focusedElement() {
  let active = document.activeElement;
  while (active && active.shadowRoot && active.shadowRoot.activeElement) {
    active = active.shadowRoot.activeElement;
  }
  return active;
}

// Controls whose own answer to Enter is what a click does; anything else (a check box, a
// select, a text field) is clicked.
const ENTER_ROLES = new Set(['button', 'link', 'option', 'menuitem', 'menuitemradio',
                             'menuitemcheckbox', 'tab']);
const ENTER_INPUTS = new Set(['button', 'submit', 'reset', 'image']);

function answersEnter(element) {
  const role = (element.getAttribute('role') || '').trim().toLowerCase();
  if (role) return ENTER_ROLES.has(role);
  const tag = element.localName;
  return tag === 'button' || (tag === 'a' && element.hasAttribute('href')) ||
         (tag === 'input' && ENTER_INPUTS.has((element.getAttribute('type') || '').toLowerCase()));
}

// Whether node lies in the element's own shadow tree, where a component passes its focus on.
function inOwnShadow(element, node) {
  const root = element.shadowRoot;
  for (let at = node; root && at; at = at.parentNode || at.host) {
    if (at === root) return true;
  }
  return false;
}

// Whether the page changed at all since the last quiet look: a key that changed nothing did
// nothing, and need not be waited on. Open shadow roots are watched too.
let changes = null;

function watchChanges() {
  if (changes) changes.observer.disconnect();
  const observer = new MutationObserver(() => { changes.seen = true; });
  changes = { observer, seen: false };
  const options = { subtree: true, childList: true, attributes: true, characterData: true };
  observer.observe(document, options);
  for (const element of descendants(document)) {
    if (element.shadowRoot) observer.observe(element.shadowRoot, options);
  }
}

function changed() {
  return !!changes && changes.seen;
}

// Ready for the keyboard or for events sent from the page: shown and enabled, wherever it is
// and whatever covers it, since neither goes through the point a pointer would press.
function prepareQuiet(element) {
  if (!isVisible(element)) return { state: 'hidden' };
  if (!isEnabled(element)) return { state: 'disabled' };
  const result = { state: 'ok', focused: false };
  if (!answersEnter(element)) return result;
  element.focus({ preventScroll: true });
  const active = focusedElement();
  // Focus left on a child of an element that takes none would send the key to the child.
  result.focused = active === element || inOwnShadow(element, active);
  if (result.focused) watchChanges();
  return result;
}

// The events a press of the primary button at the element's centre gives a page, in their
// order, sent from the page itself. A pointer down that the page cancels has no mouse down.
function dispatchPress(element) {
  const where = box(element);
  const at = { bubbles: true, cancelable: true, composed: true, view: window,
               clientX: where.x + where.width / 2, clientY: where.y + where.height / 2 };
  const pointer = Object.assign({ pointerId: 1, pointerType: 'mouse', isPrimary: true }, at);
  const send = (event) => element.dispatchEvent(event);
  send(new PointerEvent('pointerover', pointer));
  send(new PointerEvent('pointerenter', Object.assign({}, pointer, { bubbles: false })));
  send(new MouseEvent('mouseover', at));
  send(new MouseEvent('mouseenter', Object.assign({}, at, { bubbles: false })));
  send(new PointerEvent('pointermove', pointer));
  send(new MouseEvent('mousemove', at));
  const pressed = Object.assign({ button: 0, buttons: 1, detail: 1 }, at);
  if (send(new PointerEvent('pointerdown', Object.assign({}, pointer, pressed)))) {
    if (send(new MouseEvent('mousedown', pressed)) && element.tabIndex >= 0) {
      element.focus({ preventScroll: true });
    }
  }
  const released = Object.assign({ button: 0, buttons: 0, detail: 1 }, at);
  send(new PointerEvent('pointerup', Object.assign({}, pointer, released)));
  send(new MouseEvent('mouseup', released));
  send(new MouseEvent('click', released));
  return { state: 'ok' };
}

const TEXT_TYPES = new Set(['', 'text', 'search', 'email', 'url', 'tel', 'password', 'number']);

function prepareFill(element) {
  if (!isVisible(element)) return { state: 'hidden' };
  if (!isEnabled(element)) return { state: 'disabled' };
  const tag = element.localName;
  if (tag === 'input' || tag === 'textarea') {
    if (tag === 'input' && !TEXT_TYPES.has((element.getAttribute('type') || '').toLowerCase())) {
      return { state: 'notfillable' };
    }
    if (element.readOnly) return { state: 'readonly' };
    element.focus();
    element.select();
    return { state: 'ok' };
  }
  if (element.isContentEditable) {
    element.focus();
    const range = document.createRange();
    range.selectNodeContents(element);
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    return { state: 'ok' };
  }
  return { state: 'notfillable' };
}

async function probe(steps, what, arg, fn) {
  const found = query(steps);
  if (found.length !== 1) return { count: found.length };
  const element = found[0];
  const result = { count: 1 };
  switch (what) {
    case 'click': return Object.assign(result, await prepareClick(element));
    case 'quiet': return Object.assign(result, prepareQuiet(element));
    case 'press': return Object.assign(result, isVisible(element) ? dispatchPress(element) : { state: 'hidden' });
    case 'fill': return Object.assign(result, prepareFill(element));
    case 'focus': element.focus(); return result;
    case 'visible': result.value = isVisible(element); return result;
    case 'enabled': result.value = isEnabled(element); return result;
    case 'text':
      result.value = typeof element.innerText === 'string' ? element.innerText
                                                           : element.textContent || '';
      return result;
    case 'content': result.value = element.textContent; return result;
    case 'attribute': result.value = element.getAttribute(arg); return result;
    case 'value':
      if (!['input', 'textarea', 'select'].includes(element.localName)) {
        result.error = 'it is not an input, textarea or select element';
      } else result.value = element.value;
      return result;
    case 'evaluate': result.value = await fn(element, arg); return result;
  }
  throw new Error('Unknown probe ' + what);
}

Object.defineProperty(globalThis, '__kestrabelDriver', {
  value: Object.freeze({
    query, probe, accessibleName, roleOf, changed,
    count: (steps) => query(steps).length,
  }),
  enumerable: false,
});
})()
