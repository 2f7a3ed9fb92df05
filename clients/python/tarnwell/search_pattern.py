"""The search patterns a run's configuration names, by the rule the server
stores runs by: the keys "spiral", "lawnmower" and "levy" of the last
top-level member named exactly "search" and of the last named exactly
"search.yaml", where that member is an object. A text the server would
refuse as a configuration (not one JSON object, a number beyond a double's
range, nesting deeper than 10,000 levels) names none.

json.loads reads the text where it can; its recursion stops near 1,000
levels while the server keeps configurations nested ten times deeper, so
deeper texts are read by a scan with a stack of its own (some twenty times
slower, and kept to those)."""

import json
import math
import re

PATTERNS = ("spiral", "lawnmower", "levy")
SEARCH_MEMBERS = ("search", "search.yaml")
MAX_DEPTH = 10_000

_SPACE = re.compile(r"[ \t\n\r]*")
# Written so that a string cut short fails at once rather than backtracking.
_STRING = re.compile(r'"[^"\\\x00-\x1f]*(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})[^"\\\x00-\x1f]*)*"')
_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?")
_LITERAL = re.compile(r"true|false|null")


class _Refused(ValueError):
    pass


def search_patterns(config):
    """The patterns `config` (a text, or None) names, in PATTERNS order."""
    if not isinstance(config, str):
        return []
    try:
        return _patterns_of(_named_by_json(config))
    except _Refused:
        return []
    except RecursionError:
        return scanned_patterns(config)


def scanned_patterns(text):
    """search_patterns by the scan, at any depth."""
    try:
        return _patterns_of(_named_keys(text))
    except _Refused:
        return []


def _patterns_of(named):
    return [p for p in PATTERNS if any(p in named.get(member, ()) for member in SEARCH_MEMBERS)]


# json.loads takes NaN, Infinity and numbers beyond a double; the server doesn't.
def _refuse(_text):
    raise _Refused


def _finite(text):
    value = float(text)
    if math.isinf(value):
        raise _Refused
    return value


def _named_by_json(text):
    """As _named_keys, from json.loads (which keeps the last of repeated
    members, as the server does)."""
    try:
        parsed = json.loads(text, parse_constant=_refuse, parse_float=_finite, parse_int=_finite)
    except ValueError as error:  # _Refused is one
        raise _Refused from error
    if parsed is None:
        return {}
    if not isinstance(parsed, dict):
        raise _Refused
    return {m: set(parsed[m]) & set(PATTERNS) for m in SEARCH_MEMBERS if isinstance(parsed.get(m), dict)}


def _named_keys(text):
    """{member: the pattern keys of its object} for the last of each search
    member; raises _Refused for a text the server would refuse."""
    found = {}
    pos = _SPACE.match(text).end()
    if text.startswith("null", pos):
        if _SPACE.match(text, pos + 4).end() == len(text):
            return found
        raise _Refused
    if not text.startswith("{", pos):
        raise _Refused
    stack = []  # the open containers, "{" or "["
    member = None  # the search member whose value is being read, if any
    want = "value"  # "value", "key", "key_or_close", "value_or_close" or "after"
    while True:
        pos = _SPACE.match(text, pos).end()
        if not stack and want == "after":
            if pos != len(text):
                raise _Refused
            return found
        if pos >= len(text):
            raise _Refused
        c = text[pos]
        if want in ("key_or_close", "value_or_close", "after") and c in "}]":
            if stack.pop() != ("{" if c == "}" else "["):
                raise _Refused
            pos += 1
            want = "after"
        elif want == "after":
            if c != ",":
                raise _Refused
            pos += 1
            want = "key" if stack[-1] == "{" else "value"
        elif want in ("key", "key_or_close"):
            string = _STRING.match(text, pos)
            if not string:
                raise _Refused
            if len(stack) <= 2:
                member = _note_key(found, member, json.loads(string.group()), len(stack))
            pos = _SPACE.match(text, string.end()).end()
            if not text.startswith(":", pos):
                raise _Refused
            pos += 1
            want = "value"
        elif c in "{[":
            if len(stack) >= MAX_DEPTH:
                raise _Refused
            stack.append(c)
            pos += 1
            want = "key_or_close" if c == "{" else "value_or_close"
        else:
            pos = _scalar_end(text, pos)
            want = "after"


def _note_key(found, member, key, depth):
    """A key of the top-level object (depth 1) or of an object one level
    below it, which is then the value of `member`."""
    if depth == 1:
        if key not in SEARCH_MEMBERS:
            return None
        # A repeated member replaces what an earlier one named.
        found[key] = set()
        return key
    if member is not None and key in PATTERNS:
        found[member].add(key)
    return member


def _scalar_end(text, pos):
    for pattern in (_STRING, _NUMBER, _LITERAL):
        m = pattern.match(text, pos)
        if m:
            if pattern is _NUMBER and math.isinf(float(m.group())):
                raise _Refused
            return m.end()
    raise _Refused
