// What the page tells the person: errors above the picture, each text once with a count of
// its repeats, and the log of what happened, numbered in order.
const MAX_ERRORS = 5;
const MAX_LOG = 200;

export class Notices {
  constructor(errors, log) {
    this.errors = errors;
    this.logList = log;
    this.logged = 0;
  }

  log(text) {
    const item = document.createElement('li');
    item.value = ++this.logged;
    item.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
    this.logList.prepend(item);
    while (this.logList.children.length > MAX_LOG) this.logList.lastChild.remove();
  }

  // Shows `text` at the top; a text already shown moves up and counts the repeat. A `key`
  // names an error that a later event withdraws (see `clear`).
  error(text, key = '') {
    let item = [...this.errors.children].find((p) => p.dataset.text === text);
    if (item) {
      item.dataset.count = String(Number(item.dataset.count) + 1);
      item.querySelector('.count').textContent = ` (${item.dataset.count} times)`;
    } else {
      item = document.createElement('p');
      item.dataset.text = text;
      item.dataset.count = '1';
      const count = document.createElement('span');
      count.className = 'count';
      item.append(text, count);
      this.log(`error: ${text}`);
    }
    item.dataset.key = key;
    this.errors.prepend(item);
    while (this.errors.children.length > MAX_ERRORS) this.errors.lastChild.remove();
  }

  // Withdraws the errors shown under `key`.
  clear(key) {
    for (const item of [...this.errors.children]) if (item.dataset.key === key) item.remove();
  }

  clearAll() {
    this.errors.replaceChildren();
  }
}
