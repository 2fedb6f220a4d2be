"""What the tests share: where the built binaries are, and a check of every
line the sidecar writes against docs/protocol.schema.json with a validator
of the keywords that schema uses (an unknown keyword is an error, so that
a new one cannot pass unchecked)."""

from __future__ import annotations

import json
import math
import os
import re
import signal
import subprocess
import sys
from typing import Any, Dict, List, Optional, Sequence, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
BUILD_DIR = os.environ.get("SIDECAR_BUILD_DIR", os.path.join(REPOSITORY, "build", "default"))
# The sidecar on the in-memory substitute, whose answers the tests know: the
# product itself where it is built so, else the second build beside it.
_ON_SUBSTITUTE = os.path.join(BUILD_DIR, "sidecar_on_substitute")
SIDECAR = _ON_SUBSTITUTE if os.path.exists(_ON_SUBSTITUTE) else os.path.join(BUILD_DIR, "sidecar")
PRODUCT = os.path.join(BUILD_DIR, "sidecar")
SIDECAR_SIM = os.path.join(BUILD_DIR, "sidecar-sim")

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "src"))

_IGNORED = {"$schema", "$id", "title", "description"}


class SchemaError(Exception):
    pass


def _is_integer(value: Any) -> bool:
    if isinstance(value, bool):
        return False
    return isinstance(value, int) or (isinstance(value, float) and math.isfinite(value) and value.is_integer())


def _type_of(value: Any) -> List[str]:
    if value is None:
        return ["null"]
    if isinstance(value, bool):
        return ["boolean"]
    if isinstance(value, (int, float)):
        return ["number", "integer"] if _is_integer(value) else ["number"]
    if isinstance(value, str):
        return ["string"]
    if isinstance(value, list):
        return ["array"]
    if isinstance(value, dict):
        return ["object"]
    raise SchemaError(f"not a JSON value: {value!r}")


def json_equal(a: Any, b: Any) -> bool:
    """Equality of JSON values: true is not 1, 1.0 is 1."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(json_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(json_equal(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def _pattern(text: str) -> "re.Pattern[str]":
    # ECMA-262's $ is the end of the text; Python's also matches before a final line feed.
    if text.endswith("$") and not text.endswith("\\$"):
        text = text[:-1] + r"\Z"
    return re.compile(text)


class Validator:
    def __init__(self, schema: Dict[str, Any]) -> None:
        self.root = schema

    def resolve(self, ref: str) -> Any:
        if not ref.startswith("#"):
            raise SchemaError(f"only local references: {ref}")
        node: Any = self.root
        for part in ref[1:].split("/")[1:]:
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def problems(self, value: Any, schema: Any, where: str = "") -> List[str]:
        """What is wrong with value under schema; empty when it conforms."""
        if schema is True:
            return []
        if schema is False:
            return [f"{where or '/'}: nothing is allowed here"]
        found: List[str] = []
        for key, rule in schema.items():
            if key in _IGNORED or key in ("then", "else"):
                continue
            check = getattr(self, "_" + key.lstrip("$").replace("Properties", "_properties")
                            .replace("Items", "_items").replace("Length", "_length"), None)
            if check is None:
                raise SchemaError(f"keyword {key} is not known to this validator")
            found += check(value, rule, schema, where)
        return found

    def _ref(self, value: Any, rule: str, schema: Any, where: str) -> List[str]:
        return self.problems(value, self.resolve(rule), where)

    def _type(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        wanted = [rule] if isinstance(rule, str) else rule
        return [] if set(_type_of(value)) & set(wanted) else [f"{where or '/'}: not of type {wanted}"]

    def _const(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        return [] if json_equal(value, rule) else [f"{where or '/'}: not {json.dumps(rule)}"]

    def _enum(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        return [] if any(json_equal(value, v) for v in rule) else [f"{where or '/'}: not one of {rule}"]

    def _required(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        if not isinstance(value, dict):
            return []
        return [f"{where or '/'}: no {key}" for key in rule if key not in value]

    def _properties(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        if not isinstance(value, dict):
            return []
        found: List[str] = []
        for key, sub in rule.items():
            if key in value:
                found += self.problems(value[key], sub, f"{where}/{key}")
        return found

    def _additional_properties(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        if not isinstance(value, dict):
            return []
        known = schema.get("properties", {})
        found: List[str] = []
        for key in value:
            if key not in known:
                found += self.problems(value[key], rule, f"{where}/{key}")
        return found

    def _max_properties(self, value: Any, rule: int, schema: Any, where: str) -> List[str]:
        return [f"{where or '/'}: more than {rule} members"] if isinstance(value, dict) and len(value) > rule else []

    def _items(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        if not isinstance(value, list):
            return []
        start = len(schema.get("prefixItems", []))
        found: List[str] = []
        for index, item in enumerate(value[start:], start):
            found += self.problems(item, rule, f"{where}/{index}")
        return found

    def _prefix_items(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        if not isinstance(value, list):
            return []
        found: List[str] = []
        for index, (item, sub) in enumerate(zip(value, rule)):
            found += self.problems(item, sub, f"{where}/{index}")
        return found

    def _min_items(self, value: Any, rule: int, schema: Any, where: str) -> List[str]:
        return [f"{where or '/'}: fewer than {rule} items"] if isinstance(value, list) and len(value) < rule else []

    def _max_items(self, value: Any, rule: int, schema: Any, where: str) -> List[str]:
        return [f"{where or '/'}: more than {rule} items"] if isinstance(value, list) and len(value) > rule else []

    def _min_length(self, value: Any, rule: int, schema: Any, where: str) -> List[str]:
        # Length in code points, as JSON Schema counts it.
        return [f"{where or '/'}: shorter than {rule}"] if isinstance(value, str) and len(value) < rule else []

    def _pattern(self, value: Any, rule: str, schema: Any, where: str) -> List[str]:
        if not isinstance(value, str):
            return []
        return [] if _pattern(rule).search(value) else [f"{where or '/'}: does not match {rule}"]

    def _minimum(self, value: Any, rule: float, schema: Any, where: str) -> List[str]:
        number = isinstance(value, (int, float)) and not isinstance(value, bool)
        return [f"{where or '/'}: below {rule}"] if number and value < rule else []

    def _maximum(self, value: Any, rule: float, schema: Any, where: str) -> List[str]:
        number = isinstance(value, (int, float)) and not isinstance(value, bool)
        return [f"{where or '/'}: above {rule}"] if number and value > rule else []

    def _oneOf(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        passing = [sub for sub in rule if not self.problems(value, sub, where)]
        return [] if len(passing) == 1 else [f"{where or '/'}: {len(passing)} of oneOf hold, not 1"]

    def _anyOf(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        return [] if any(not self.problems(value, sub, where) for sub in rule) else [f"{where or '/'}: no anyOf holds"]

    def _if(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        branch = "then" if not self.problems(value, rule, where) else "else"
        return self.problems(value, schema[branch], where) if branch in schema else []

    def _defs(self, value: Any, rule: Any, schema: Any, where: str) -> List[str]:
        return []


with open(os.path.join(REPOSITORY, "docs", "protocol.schema.json"), encoding="utf-8") as _file:
    SCHEMA = json.load(_file)
VALIDATOR = Validator(SCHEMA)


def schema_problem(line: str, definition: Optional[str] = None) -> Optional[str]:
    """The schema's complaint about one line (or about it as one of its
    $defs), None when it conforms."""
    try:
        message = json.loads(line)
    except ValueError:
        return f"not JSON: {line}"
    schema = VALIDATOR.resolve(f"#/$defs/{definition}") if definition else SCHEMA
    found = VALIDATOR.problems(message, schema)
    return f"{line}: {'; '.join(found)}" if found else None


class LineCheck:
    """Collects every line a client reads, and the schema's complaints."""

    def __init__(self) -> None:
        self.lines = 0
        self.problems: List[str] = []

    def __call__(self, line: str) -> None:
        self.lines += 1
        problem = schema_problem(line)
        if problem:
            self.problems.append(problem)


def play(executable: str, args: Sequence[str], requests: Sequence[str]) -> Tuple[List[str], int]:
    """Writes every request line at once, closes standard input and returns
    every line until the process exits, and its status."""
    done = subprocess.run([executable, *args], input="".join(r + "\n" for r in requests).encode("utf-8"),
                          stdout=subprocess.PIPE, check=False, timeout=60)
    text = done.stdout.decode("utf-8")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines, done.returncode


def stop(pid: int) -> None:
    """Stops a child of this process and returns once it has stopped (a
    SIGSTOP takes effect a moment after kill() returns)."""
    os.kill(pid, signal.SIGSTOP)
    os.waitpid(pid, os.WUNTRACED)
