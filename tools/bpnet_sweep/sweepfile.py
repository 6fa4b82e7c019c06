"""The sweep file: its keys, the lists and ranges of the swept settings,
the bounds of each value, and the pattern files it names.
"""

import os
import re
import stat

from .common import Numbers, REAL, Refusal, WHOLE, reason, shown


# Settings that take a list, in the order the grid is walked (the last one
# changes fastest), with the bounds of one value. The classic settings are
# columns of every plan; those of bpnet's double-dash options (EXTENDED, and
# wide_counts) only of a plan whose sweep file gives them, so that a classic
# sweep's files stay as they were.
CLASSIC = ["hidden", "rate", "momentum", "range", "iterations", "threshold", "report"]
EXTENDED = ["stop_margin", "check", "update", "order"]
SWEPT = CLASSIC + EXTENDED + ["seed"]
DEFAULTS = {"seed": "1", "rate": "0.15", "momentum": "0.075", "range": "0.5",
            "threshold": "0.04", "report": "100", "fan_in": "no", "copy_patterns": "yes",
            "wide_counts": "no"}
REQUIRED = ["train", "inputs", "outputs", "hidden", "iterations"]
KEYS = ["train", "test", "inputs", "outputs", "fan_in", "copy_patterns", "wide_counts"] + SWEPT
WHOLE_BOUNDS = {"hidden": (1, 32766), "iterations": (1, 32767), "report": (1, 32767),
                "check": (1, 2**31 - 1), "seed": (0, 2**64 - 1), "inputs": (1, 32766),
                "outputs": (1, 32767)}
# With wide_counts = yes bpnet reads the run file's counts and -e in 32 bits.
WIDE_BOUNDS = {"iterations": (1, 2**31 - 1), "report": (1, 2**31 - 1)}
MOST_PATTERNS = 32767
WORDS = {"update": ("batch", "pattern"), "order": ("fixed", "shuffle:SEED")}
# The seed of a shuffled order (order = shuffle:SEED), as bpnet takes it.
MOST_SHUFFLE_SEED = 2**32 - 1
# bpnet's reals are single-precision: a value beyond this is an infinity to it
# (and one below 1e-45 a zero).
LARGEST_REAL = "3.4028234e38"
MOST_VALUES = 100000
# The margin of the summary's margin right column where a point has none.
SUMMARY_MARGIN = "0.4"


def plan_settings(extended, wide):
    """The points.csv columns after "point": the seed first, then the grid's
    order (with the extended settings the sweep gives), then wide_counts."""
    return ["seed"] + CLASSIC + extended + (["wide_counts"] if wide else [])


def whole_bounds(key, wide):
    return WIDE_BOUNDS[key] if wide and key in WIDE_BOUNDS else WHOLE_BOUNDS[key]


class Sweep:
    def __init__(self):
        self.path = None
        self.values = {}   # swept key -> list of value texts
        self.lines = {}    # key -> line number
        self.train = self.test = None
        self.inputs = self.outputs = None
        self.fan_in = False
        self.copy_patterns = True
        self.wide = False    # wide_counts = yes
        self.extended = []   # the EXTENDED keys the sweep file gives

    def swept(self):
        """The swept keys of this sweep, in the grid's order."""
        return CLASSIC + self.extended + ["seed"]


def parse_whole(key, text, where, wide=False):
    low, high = whole_bounds(key, wide)
    if not WHOLE.match(text):
        raise Refusal("%s: %s must be a whole number, not '%s'" % (where, key, shown(text)))
    # (Far more digits than any bound has are out of range without being read.)
    value = int(text) if len(text) <= 40 else None
    if value is None or not low <= value <= high:
        raise Refusal("%s: %s must be from %d to %d, not %s" % (where, key, low, high, shown(text)))
    return value


# (decimal is read only where a value needs it: checking a plan's values
# mostly doesn't.)

def decimal_value(text):
    """The Decimal of a number's text, or None when its exponent is beyond
    what a Decimal holds (far beyond any real)."""
    import decimal
    try:
        return decimal.Decimal(text)
    except decimal.InvalidOperation:
        return None


# A number with no exponent, up to 30 digits each side of the point: far
# inside the reals bpnet holds (its first digit that isn't 0, if any, is
# at most 30 places down), so only its sign and whether it is 0 count.
PLAIN_REAL = re.compile(r"^[+-]?[0-9]{1,30}(\.[0-9]{0,30})?\Z")
# The keys whose values must be above 0, and not below 0.
ABOVE_ZERO = ("range", "stop_margin")
NOT_BELOW_ZERO = ("threshold",)


def plain_real_is_good(key, text):
    """Whether a PLAIN_REAL is a good value of its key (False: the full
    check says why, or finds it good after all)."""
    zero = text.strip("+-0.") == ""
    negative = text.startswith("-")
    if key in ABOVE_ZERO:
        return not zero and not negative
    if key in NOT_BELOW_ZERO:
        return zero or not negative
    return True


def check_real(key, text, where, value_needed=True):
    """The Decimal of a real setting's value; with `value_needed` False, a
    plain number found good gives True instead (no Decimal made)."""
    if not value_needed and PLAIN_REAL.match(text) and plain_real_is_good(key, text):
        return True
    if not REAL.match(text):
        raise Refusal("%s: %s must be a number, not '%s'" % (where, key, shown(text)))
    import decimal
    value = decimal_value(text)
    # (Compared without arithmetic, which a huge exponent would overflow.)
    if value is None or value.copy_abs() > decimal.Decimal(LARGEST_REAL) or \
            (value and value.adjusted() < -45):
        raise Refusal("%s: %s must be a real bpnet can hold (0, or from 1e-45 to 3.4e38 either "
                      "way), not %s" % (where, key, shown(text)))
    if key == "range" and not 0 < value <= decimal.Decimal("3e38"):
        raise Refusal("%s: range must be above 0 and at most 3e38, not %s" % (where, shown(text)))
    if key == "threshold" and value < 0:
        raise Refusal("%s: threshold must not be negative, not %s" % (where, shown(text)))
    if key == "stop_margin" and not value > 0:
        raise Refusal("%s: stop_margin must be above 0, not %s" % (where, shown(text)))
    return value


def check_word(key, text, where):
    m = re.match(r"^shuffle:([0-9]{1,10})\Z", text) if key == "order" else None
    if text not in WORDS[key] and not (m and int(m.group(1)) <= MOST_SHUFFLE_SEED):
        raise Refusal("%s: %s must be %s, not '%s'"
                      % (where, key, " or ".join(WORDS[key]), shown(text)))
    return text


def check_value(key, text, where, wide=False, value_needed=True):
    """One value of a swept setting, as a sweep file or points.csv gives it
    (`value_needed` False: checked only, check_real)."""
    if key in WORDS:
        return check_word(key, text, where)
    if key in WHOLE_BOUNDS:
        return parse_whole(key, text, where, wide)
    return check_real(key, text, where, value_needed)


def expand_list(key, text, where, wide=False):
    """The value texts of a list: items separated by commas, each a value or
    a range FIRST..LAST with an optional `step S` (default 1); words (update,
    order) have no ranges."""
    import decimal
    whole = key in WHOLE_BOUNDS
    values = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            raise Refusal("%s: %s has an empty item in its list" % (where, key))
        m = re.match(r"^(\S+?)\s*\.\.\s*(\S+?)(?:\s+step\s+(\S+))?$", item)
        if not m or key in WORDS:
            check_value(key, item, where, wide)
            values.append(item)
            continue
        first, last, step = m.group(1), m.group(2), m.group(3) or "1"
        if whole:
            a, b = parse_whole(key, first, where, wide), parse_whole(key, last, where, wide)
            if not WHOLE.match(step) or len(step) > 40 or int(step) < 1:
                raise Refusal("%s: a range's step must be a whole number above 0, not '%s'"
                              % (where, shown(step)))
            s = int(step)
        else:
            a, b = check_real(key, first, where), check_real(key, last, where)
            s = decimal_value(step) if REAL.match(step) else None
            if s is None or s <= 0:
                raise Refusal("%s: a range's step must be a number above 0, not '%s'"
                              % (where, shown(step)))
        if b < a:
            raise Refusal("%s: range %s ends below its start" % (where, shown(item)))
        try:
            count = int((b - a) / s) + 1
        except (decimal.DecimalException, OverflowError):
            count = None  # a step too small for any count to hold
        if count is None or count > MOST_VALUES:
            raise Refusal("%s: range %s has more than %d values" % (where, shown(item), MOST_VALUES))
        values.append(first)
        values.extend(str(a + k * s) for k in range(1, count))
    seen = set()
    for value in values:
        number = value if key in WORDS else int(value) if whole else decimal.Decimal(value)
        if number in seen:
            raise Refusal("%s: %s lists %s twice" % (where, key, shown(value)))
        seen.add(number)
    return values


def parse_yes_no(key, text, where):
    if text not in ("yes", "no"):
        raise Refusal("%s: %s must be yes or no, not '%s'" % (where, key, shown(text)))
    return text == "yes"


def without_comment(line):
    """A sweep file line without its comment: `#` at the start or after
    white space begins one, so a `#` inside a name stays."""
    m = re.search(r"(^|\s)#", line)
    return line[:m.start()] if m else line


def parse_sweep(path):
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 20)
            if f.read(1):
                raise Refusal("%s: more than 1 MB: not a sweep file" % shown(path))
    except OSError as error:
        raise Refusal("can't read sweep file %s: %s" % (shown(path), reason(error)))
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refusal("%s: not a text file (UTF-8)" % shown(path))
    sweep = Sweep()
    sweep.path = path
    given = {}
    for number, line in enumerate(text.splitlines(), 1):
        where = "%s:%d" % (shown(path), number)
        content = without_comment(line).strip()
        if not content:
            continue
        if "=" not in content:
            raise Refusal("%s: expected 'key = value', not '%s'" % (where, shown(content)))
        key, value = (part.strip() for part in content.split("=", 1))
        if key not in KEYS:
            raise Refusal("%s: unknown key '%s' (known: %s)" % (where, shown(key), ", ".join(KEYS)))
        if key in given:
            raise Refusal("%s: %s is already given on line %d" % (where, key, sweep.lines[key]))
        if not value:
            raise Refusal("%s: %s has no value" % (where, key))
        if "\0" in value:
            raise Refusal("%s: %s holds a NUL byte, which no file name or number can" % (where, key))
        given[key] = value
        sweep.lines[key] = number
    for key in REQUIRED:
        if key not in given:
            raise Refusal("%s: %s is not given" % (shown(path), key))
    for key, value in DEFAULTS.items():
        given.setdefault(key, value)

    def where(key):
        return "%s:%d" % (shown(path), sweep.lines[key]) if key in sweep.lines else shown(path)

    sweep.inputs = parse_whole("inputs", given["inputs"], where("inputs"))
    sweep.outputs = parse_whole("outputs", given["outputs"], where("outputs"))
    sweep.fan_in = parse_yes_no("fan_in", given["fan_in"], where("fan_in"))
    sweep.copy_patterns = parse_yes_no("copy_patterns", given["copy_patterns"],
                                       where("copy_patterns"))
    sweep.wide = parse_yes_no("wide_counts", given["wide_counts"], where("wide_counts"))
    sweep.extended = [key for key in EXTENDED if key in given]
    for key in sweep.swept():
        sweep.values[key] = expand_list(key, given[key], where(key), sweep.wide)
    if any(order != "fixed" for order in sweep.values.get("order", [])) and \
            "batch" in sweep.values.get("update", ["batch"]):
        raise Refusal("%s: order = shuffle:SEED needs update = pattern for every point (bpnet "
                      "shuffles per-pattern updates only)" % where("order"))
    base = os.path.dirname(os.path.abspath(path))
    for key in ("train", "test"):
        if key not in given:
            continue
        file = os.path.join(base, given[key])
        patterns = read_pattern_file(file, sweep.inputs, sweep.outputs, where(key), key,
                                     sweep.wide)
        if not sweep.copy_patterns and re.search(r"\s", patterns.path):
            raise Refusal("%s: %s can't be named in a run file (it holds white space); "
                          "copy_patterns = yes copies it" % (where(key), shown(patterns.path)))
        setattr(sweep, key, patterns)
    total = 1
    for key in sweep.swept():
        total *= len(sweep.values[key])
    if total > MOST_VALUES:
        raise Refusal("%s: the grid has %d points, more than %d" % (shown(path), total, MOST_VALUES))
    return sweep


class Patterns:
    def __init__(self, path, count, stamp):
        self.path = path          # absolute
        self.count = count        # patterns bpnet reads
        self.stamp = stamp        # (size, SHA-256) of the file when it was read


def read_pattern_file(path, inputs, outputs, where, key, wide=False):
    try:
        # (What is not a regular file, /dev/zero say, has no end to copy.)
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise Refusal("%s: %s patterns %s: not a regular file" % (where, key, shown(path)))
        numbers = Numbers(path)
        count = sum(1 for _ in numbers)
    except OSError as error:
        raise Refusal("%s: can't read %s patterns %s: %s" % (where, key, shown(path), reason(error)))
    size = inputs + outputs + 1
    if not count:
        raise Refusal("%s: no patterns in %s" % (where, shown(path)))
    if count % size:
        raise Refusal("%s: the %d numbers of %s are not a whole number of patterns of %d "
                      "(inputs %d, outputs %d, one identifier)"
                      % (where, count, shown(path), size, inputs, outputs))
    if count // size > MOST_PATTERNS and not wide:
        raise Refusal("%s: %s holds %d patterns, more than a run takes (%d; more with "
                      "wide_counts = yes)" % (where, shown(path), count // size, MOST_PATTERNS))
    return Patterns(os.path.abspath(path), count // size, (numbers.size, numbers.hash.hexdigest()))


def pattern_targets(path, inputs, outputs):
    """Per pattern of a pattern file, its target texts."""
    size = inputs + outputs + 1
    targets, pattern = [], []
    for number in Numbers(path):
        pattern.append(number)
        if len(pattern) == size:
            targets.append(pattern[inputs:inputs + outputs])
            pattern = []
    return targets
