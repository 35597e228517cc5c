// Small helpers shared by the page's modules.

type Listener<A extends unknown[]> = (...args: A) => void;
// Listeners are stored untyped; `on` and `emit` keep the types in step.
type AnyListener = (...args: unknown[]) => void;

// A typed event emitter. A listener that throws does not stop the others.
export class Emitter<Events extends { [name: string]: unknown[] }> {
  private readonly handlers = new Map<keyof Events, Set<AnyListener>>();

  on<K extends keyof Events>(name: K, listener: Listener<Events[K]>): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(listener as unknown as AnyListener);
    return () => this.off(name, listener);
  }

  off<K extends keyof Events>(name: K, listener: Listener<Events[K]>): void {
    this.handlers.get(name)?.delete(listener as unknown as AnyListener);
  }

  emit<K extends keyof Events>(name: K, ...args: Events[K]): void {
    const set = this.handlers.get(name);
    if (!set) return;
    for (const listener of [...set]) {
      try {
        listener(...(args as unknown[]));
      } catch (err) {
        console.error(`Listener of "${String(name)}" failed: `, err);
      }
    }
  }

  clear(): void {
    this.handlers.clear();
  }
}

// The text of anything thrown.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

// Seconds since the Unix epoch, rounded to the nearest second.
export function unixSeconds(ms: number = Date.now()): number {
  return Math.round(ms / 1000);
}

export function applyStyle(el: HTMLElement, style: Partial<Record<string, string>>): void {
  for (const [key, value] of Object.entries(style)) {
    if (value !== undefined) el.style.setProperty(key, value);
  }
}

let idCounter = 0;

// An element id that no other call of this page returns.
export function uniqueId(prefix: string): string {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// A positive, finite number of milliseconds, or undefined.
export function positiveMs(value: unknown): number | undefined {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : undefined;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
