// Whether the host wants watching on, and in which form, for a restart to
// switch it back on: a watch counts from the moment it is on its way to a
// child, unwatch() ends it, and a watch given up before it was written
// leaves it as the other requests made it.

export class WatchWish<Watch> {
  // As the watches written and unwatch() left it.
  #on = false;
  #responsible = false;
  // The watches on their way and not written yet, in order, with their form.
  #queued: Array<{ watch: Watch; responsible: boolean }> = [];

  get on(): boolean {
    return this.#queued.length > 0 || this.#on;
  }

  get responsible(): boolean {
    return this.#queued[this.#queued.length - 1]?.responsible ?? this.#responsible;
  }

  queued(watch: Watch, responsible: boolean): void {
    this.#queued.push({ watch, responsible });
  }

  // watch is on its way no more: written, or failed with its child (the
  // host asked for it all the same).
  counted(watch: Watch): void {
    const index = this.#queued.findIndex((queued) => queued.watch === watch);
    const found = this.#queued[index];
    if (!found) return;
    this.#queued.splice(index, 1);
    this.#on = true;
    this.#responsible = found.responsible;
  }

  givenUp(watch: Watch): void {
    this.#queued = this.#queued.filter((queued) => queued.watch !== watch);
  }

  // unwatch(), or a watch refused while the child does not watch: the
  // watches before it no longer count.
  off(): void {
    this.#queued = [];
    this.#on = false;
  }
}
