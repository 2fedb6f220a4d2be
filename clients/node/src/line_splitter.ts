// Splits decoded text into the lines of the sidecar's framing: each ends
// at a line feed, which is not part of it. A long line that comes in many
// chunks is joined once, not split again with every chunk.

export class LineSplitter {
  #partial = "";

  /** The lines that chunk completes. */
  push(chunk: string): string[] {
    const pieces = chunk.split("\n");
    if (pieces.length === 1) {
      this.#partial += chunk;
      return [];
    }
    pieces[0] = this.#partial + pieces[0];
    this.#partial = pieces.pop() as string;
    return pieces;
  }

  /** What is left after the last line feed, if anything. */
  end(): string | undefined {
    const rest = this.#partial;
    this.#partial = "";
    return rest === "" ? undefined : rest;
  }
}
