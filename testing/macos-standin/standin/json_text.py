"""JSON reading and writing for every tool call, through the interpreter's C codec (`_json`).

A tool call is a fresh interpreter: importing the json package (and with it re, enum and the
regular-expression compiler) costs about a third of a short call. The C scanner and encoder
are what the json package itself runs for these arguments, so the text read and written is
the same; whatever they do not take (bad input, objects JSON cannot hold, indented output)
goes to the json package, which then answers or raises exactly as it always did.
"""
try:
    import _json
except ImportError:  # an interpreter without the accelerator: the json package does it all
    _json = None

_WHITESPACE = " \t\n\r"


class _DecoderSettings:
    """The json package's default decoder settings, as its C scanner reads them."""
    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__


def _not_serializable(o):
    raise TypeError(f"Object of type {o.__class__.__name__} is not JSON serializable")


_scan = _json.make_scanner(_DecoderSettings) if _json else None


def loads(text):
    """json.loads(text) for a str."""
    if _scan is not None:
        start = len(text) - len(text.lstrip(_WHITESPACE))
        try:
            value, end = _scan(text, start)
        except (StopIteration, ValueError):
            pass
        else:
            if not text[end:].strip(_WHITESPACE):
                return value
    import json
    return json.loads(text)


def load(f):
    """json.load(f) for a text file."""
    return loads(f.read())


def dumps(value, sort_keys=False):
    """json.dumps(value, sort_keys=sort_keys)."""
    if _json is not None and not isinstance(value, str):
        encode = _json.make_encoder({}, _not_serializable, _json.encode_basestring_ascii, None, ": ", ", ",
                                    sort_keys, False, True)
        try:
            return "".join(encode(value, 0))
        except (TypeError, ValueError, RecursionError):
            pass
    import json
    return json.dumps(value, sort_keys=sort_keys)


def dump_indented(value, f):
    """json.dump(value, f, indent=1, sort_keys=True): the layout the world file is kept in. The C
    encoder does not indent, so this one takes the json package."""
    import json
    json.dump(value, f, indent=1, sort_keys=True)
