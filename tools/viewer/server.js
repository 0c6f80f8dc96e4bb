// The library's server as the page sees it. A request that cannot reach it, or that it
// answers while it shuts down, marks it down; it is then looked for at growing intervals
// until it answers again, and nothing else asks it anything meanwhile.
const FIRST_PROBE_MS = 500;
const LAST_PROBE_MS = 8000;

// Thrown when the server cannot be reached or is shutting down.
export class Unreachable extends Error {}

export class Server {
  // `onDown` and `onUp` are called once per change.
  constructor(base, {onDown, onUp}) {
    this.base = base;
    this.onDown = onDown;
    this.onUp = onUp;
    this.up = true;
    this.probe = null;  // the timer of the next look while the server is down
    this.probes = 0;
  }

  // One route. Refusals, HTTP errors and replies with an "error" become exceptions whose
  // text says which route failed and why.
  async api(path, body) {
    if (!this.up) throw new Unreachable(`libQivara at ${this.base} is unreachable (${path})`);
    let response, text;
    try {
      response = await fetch(this.base + path, body === undefined ? {} : {
        method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
      });
      text = await response.text();
    } catch (e) {
      this.down();
      throw new Unreachable(`cannot reach libQivara at ${this.base} (${path})`);
    }
    let json = null;
    try {
      json = JSON.parse(text);
    } catch (e) {
      // Said below, once the status is known.
    }
    const error = json && typeof json === 'object' && !Array.isArray(json) && 'error' in json ? json.error : null;
    if (response.status === 503 || error === 'server shutting down') {
      this.down();
      throw new Unreachable(`libQivara at ${this.base} is shutting down (${path})`);
    }
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}${text ? `: ${text.slice(0, 200)}` : ''}`);
    if (json === null && text.trim() !== 'null') throw new Error(`${path}: the reply is not JSON: ${text.slice(0, 200)}`);
    if (error !== null) throw new Error(`${path}: ${error}`);
    return json;
  }

  down() {
    if (!this.up) return;
    this.up = false;
    this.probes = 0;
    this.onDown();
    this.lookAgain();
  }

  lookAgain() {
    const delay = Math.min(LAST_PROBE_MS, FIRST_PROBE_MS * 2 ** this.probes++);
    this.probe = setTimeout(async () => {
      this.probe = null;
      let back = false;
      try {
        const response = await fetch(`${this.base}/codec`);
        back = response.ok;
      } catch (e) {
        back = false;
      }
      if (!back) {
        this.lookAgain();
        return;
      }
      this.up = true;
      this.onUp();
    }, delay);
  }

  polling() {
    return this.probe !== null;
  }
}
