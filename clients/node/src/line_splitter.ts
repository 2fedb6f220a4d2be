// Splits decoded text into the lines of the sidecar's framing: each ends
// at a line feed, which is not part of it.

export class LineSplitter {
  #partial = "";

  /** The lines that chunk completes. */
  push(chunk: string): string[] {
    const pieces = (this.#partial + chunk).split("\n");
    this.#partial = pieces.pop() ?? "";
    return pieces;
  }

  /** What is left after the last line feed, if anything. */
  end(): string | undefined {
    const rest = this.#partial;
    this.#partial = "";
    return rest === "" ? undefined : rest;
  }
}
