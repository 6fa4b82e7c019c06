#!/usr/bin/env python3
"""Second, independent reading of bpnet, for differential testing.

Runs one case folder the way bpnet would and writes what bpnet should have
produced:

    oracle.py CASE_DIR OUT_DIR

CASE_DIR holds cmd (arguments, one per line), keys (optional: the bytes on
standard input) and files/ (the working folder before the run).  OUT_DIR
receives status, stderr and files/ (the working folder after the run).

Standard library only.  Every real is a float32 value held in a Python float
(exactly); every right-hand side is evaluated exactly with integers and rounded
to a 64-bit significand after each operation, then to float32 on store, with
ties to even and subnormals kept.  Slow, meant for small cases.
"""

import decimal
import math
import os
import shutil
import stat
import struct
import sys

# ---------------------------------------------------------------- arithmetic

EXT_BITS = 64
DBL_MAX = sys.float_info.max
EXP_OVER = 709.7822265625     # argument at or above: overflow report, DBL_MAX
EXP_UNDER = -708.39599609375  # argument at or below: 0.0


def me(x):
    """Exact (mantissa, exponent) of a finite double."""
    if x == 0.0:
        return 0, 0
    m, e = math.frexp(x)
    return int(m * (1 << 53)), e - 53


def round_bits(m, e, p, sticky=False):
    """Round m*2^e (m signed int; sticky: true value lies a little beyond |m|)
    to p significant bits, ties to even."""
    if m == 0:
        return 0, 0
    neg = m < 0
    a = -m if neg else m
    n = a.bit_length()
    if n > p:
        s = n - p
        q = a >> s
        rem = a & ((1 << s) - 1)
        half = 1 << (s - 1)
        if rem > half or (rem == half and (sticky or (q & 1))):
            q += 1
        a, e = q, e + s
    elif sticky:
        # sticky only arises from divisions, which are given plenty of bits
        raise AssertionError("sticky with short mantissa")
    return (-a if neg else a), e


def to_f32(m, e, sticky=False):
    """float32 nearest to m*2^e (already an extended value), as a float."""
    if m == 0:
        return 0.0
    neg = m < 0
    a = -m if neg else m
    top = e + a.bit_length() - 1
    if top < -126:
        s = -149 - e          # quantum of subnormals is 2^-149
        if s > 0:
            q = a >> s
            rem = a & ((1 << s) - 1)
            half = 1 << (s - 1)
            if rem > half or (rem == half and (sticky or (q & 1))):
                q += 1
            a, e = q, e + s
    else:
        a, e = round_bits(a, e, 24, sticky)
    if a == 0:
        return -0.0 if neg else 0.0
    if e + a.bit_length() - 1 > 127:
        return -math.inf if neg else math.inf
    v = math.ldexp(a, e)
    return -v if neg else v


def ext_add(x, y):
    """x + y for extended values (m, e), rounded to 64 bits."""
    (m1, e1), (m2, e2) = x, y
    if m1 == 0:
        return x if m2 == 0 else (m2, e2)
    if m2 == 0:
        return x
    if e1 < e2:
        m = m1 + (m2 << (e2 - e1)); e = e1
    else:
        m = (m1 << (e1 - e2)) + m2; e = e2
    return round_bits(m, e, EXT_BITS)


def ext_mul(x, y):
    return round_bits(x[0] * y[0], x[1] + y[1], EXT_BITS)


def ext_div(x, y):
    """x / y rounded to 64 bits (y non-zero)."""
    (m1, e1), (m2, e2) = x, y
    if m1 == 0:
        return 0, 0
    neg = (m1 < 0) != (m2 < 0)
    a, b = abs(m1), abs(m2)
    s = EXT_BITS + 3 + b.bit_length() - a.bit_length()
    if s >= 0:
        q, r = divmod(a << s, b)
    else:
        q, r = divmod(a, b << -s)
    m, e = round_bits(q, e1 - e2 - s, EXT_BITS, r != 0)
    return (-m if neg else m), e


def finite(*vals):
    return all(math.isfinite(v) for v in vals)


def add_store(a, b):
    """Store of a + b: a and b are doubles holding exact values (float32
    values or exact products of two), added with a 64-bit significand."""
    if not finite(a, b):
        return a + b
    ma, ea = me(a)
    mb, eb = me(b)
    if ea < eb:
        m = ma + (mb << (eb - ea)); e = ea
    else:
        m = (ma << (ea - eb)) + mb; e = eb
    if m == 0:
        return a + b          # exact zero: the IEEE sign of zero
    m, e = round_bits(m, e, EXT_BITS)
    return to_f32(m, e)


def store(x):
    return to_f32(*x)


decimal.getcontext().prec = 45
decimal.getcontext().Emax = 999999
decimal.getcontext().Emin = -999999
exp_cache = {}


def exp_ext(x):
    """The exponential of the double x as an extended value; writes the range
    report itself.  Returns (m, e) or a float for non-finite results."""
    if x >= EXP_OVER:
        sys_err("exp: OVERFLOW error\n")
        return me(DBL_MAX)
    if x <= EXP_UNDER:
        return 0, 0
    if x != x:
        return math.nan
    r = exp_cache.get(x)
    if r is None:
        d = decimal.Decimal(x).exp()
        n, den = d.as_integer_ratio()
        s = EXT_BITS + 3 + den.bit_length() - n.bit_length()
        if s >= 0:
            q, rem = divmod(n << s, den)
        else:
            q, rem = divmod(n, den << -s)
        r = round_bits(q, -s, EXT_BITS, rem != 0)
        exp_cache[x] = r
    return r


ONE = (1, 0)


def sigmoid(s):
    """1.0 / (exp(-s) + 1.0), stored as float32."""
    ex = exp_ext(-s)
    if isinstance(ex, float):
        return ex
    return store(ext_div(ONE, ext_add(ex, ONE)))


def delta_out(t, o):
    """(t - o) * o * (1.0 - o), left to right."""
    if not finite(t, o):
        return (t - o) * o * (1.0 - o)
    mo = me(o)
    a = ext_add(me(t), (-mo[0], mo[1]))
    b = ext_mul(a, mo)
    c = ext_add(ONE, (-mo[0], mo[1]))
    return store(ext_mul(b, c))


def delta_hidden(o, s):
    """o * sum * (1.0 - o), left to right."""
    if not finite(o, s):
        return o * s * (1.0 - o)
    mo = me(o)
    a = ext_mul(mo, me(s))
    c = ext_add(ONE, (-mo[0], mo[1]))
    return store(ext_mul(a, c))


def div_store(a, n):
    if not finite(a):
        return a / n
    return store(ext_div(me(a), (n, 0)))


# ---------------------------------------------------------------- output forms

def c_f(x, prec=6):
    """C's %.<prec>f for a double."""
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    if math.isinf(x):
        return "-inf" if x < 0 else "inf"
    return "%.*f" % (prec, x)


def g_form(x):
    """The program's "%g": six significant digits, fixed form for decimal
    exponents -4..6."""
    if math.isnan(x):
        return "-nan" if math.copysign(1.0, x) < 0 else "nan"
    if math.isinf(x):
        return "-inf" if x < 0 else "inf"
    if x == 0.0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    s = "%.5e" % x
    sign = ""
    if s[0] == "-":
        sign, s = "-", s[1:]
    mant, ex = s.split("e")
    X = int(ex)
    digits = mant.replace(".", "")
    if -4 <= X <= 6:
        if X >= 5:
            body = digits + "0" * (X - 5)
        elif X >= 0:
            body = digits[:X + 1] + "." + digits[X + 1:]
        else:
            body = "0." + "0" * (-X - 1) + digits
        if "." in body:
            body = body.rstrip("0").rstrip(".")
        return sign + body
    m = digits[0] + "." + digits[1:]
    m = m.rstrip("0").rstrip(".")
    return "%s%se%s%02d" % (sign, m, "-" if X < 0 else "+", abs(X))


# ---------------------------------------------------------------- token reading

SPACE = b" \t\n\v\f\r"


class Stream:
    """A character source with scanf's one-character push-back."""

    def __init__(self, data):
        self.d = data
        self.i = 0

    def peek(self):
        return self.d[self.i] if self.i < len(self.d) else None

    def skip_space(self):
        while self.i < len(self.d) and self.d[self.i] in SPACE:
            self.i += 1


def dos_text(raw):
    z = raw.find(b"\x1a")
    if z >= 0:
        raw = raw[:z]
    return raw.replace(b"\r", b"")


def decimal_to_f32(digits, exp10, neg):
    """float32 nearest to int(digits) * 10^exp10."""
    n = int(digits) if digits else 0
    if n == 0:
        return -0.0 if neg else 0.0
    if exp10 > 60:
        v = math.inf
    elif exp10 < -90:
        v = 0.0
    else:
        if exp10 >= 0:
            num, den = n * 10 ** exp10, 1
        else:
            num, den = n, 10 ** -exp10
        s = 30 + den.bit_length() - num.bit_length()
        if s >= 0:
            q, r = divmod(num << s, den)
        else:
            q, r = divmod(num, den << -s)
        v = to_f32(q, -s, r != 0)
    return -v if neg else v


def scan_real(st):
    """%f: returns a float, or None when the conversion fails."""
    st.skip_space()
    c = st.peek()
    if c is None:
        return None
    neg = False
    signed = False
    if c in b"+-":
        neg = c == 45
        signed = True
        st.i += 1
        c = st.peek()
        if c is not None and c in b"IN":
            word = st.d[st.i:st.i + 3]
            if word == b"INF":
                st.i += 3
                return -math.inf if neg else math.inf
            if word == b"NAN":
                st.i += 3
                return -math.nan if neg else math.nan
            # a partial word: fails at the first character that differs
            k = 0
            target = b"INF" if c == 73 else b"NAN"
            while k < 3 and st.peek() == target[k]:
                st.i += 1
                k += 1
            return None
    digits = ""
    exp10 = 0
    seen_digit = False
    seen_point = False
    sig = 0
    while True:
        c = st.peek()
        if c is not None and 48 <= c <= 57:
            seen_digit = True
            st.i += 1
            if digits or c != 48:
                if sig < 18:
                    digits += chr(c)
                    sig += 1
                    if seen_point:
                        exp10 -= 1
                else:
                    if not seen_point:
                        exp10 += 1
            elif seen_point:
                exp10 -= 1        # zero between the point and the first digit
        elif c == 46 and not seen_point:
            seen_point = True
            st.i += 1
        else:
            break
    if not seen_digit:
        return None
    c = st.peek()
    if c is not None and c in b"eE":
        st.i += 1
        eneg = False
        c = st.peek()
        if c is not None and c in b"+-":
            eneg = c == 45
            st.i += 1
        ev = 0
        while True:
            c = st.peek()
            if c is not None and 48 <= c <= 57:
                st.i += 1
                if ev < 100000:
                    ev = ev * 10 + (c - 48)
            else:
                break
        exp10 += -ev if eneg else ev
    return decimal_to_f32(digits, exp10, neg)


def scan_int(st):
    """%d: a signed 16-bit value, or None."""
    st.skip_space()
    c = st.peek()
    if c is None:
        return None
    neg = False
    if c in b"+-":
        neg = c == 45
        st.i += 1
    v = 0
    seen = False
    while True:
        c = st.peek()
        if c is not None and 48 <= c <= 57:
            st.i += 1
            seen = True
            v = v * 10 + (c - 48)
        else:
            break
    if not seen:
        return None
    v = -v if neg else v
    v = max(-2 ** 31, min(2 ** 31 - 1, v))
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def scan_name(st):
    st.skip_space()
    if st.peek() is None:
        return None
    j = st.i
    while j < len(st.d) and st.d[j] not in SPACE:
        j += 1
    s = st.d[st.i:j]
    st.i = j
    return s.split(b"\0")[0].decode("latin-1")   # the name ends at a NUL byte


# ---------------------------------------------------------------- the program

class Exit(Exception):
    def __init__(self, status):
        self.status = status


ERR = []


def sys_err(s):
    ERR.append(s)


def fail(msg):
    sys_err(msg)
    raise Exit(1)


def read_text(name):
    try:
        with open(name, "rb") as f:
            return dos_text(f.read())
    except OSError:
        return None


def same_regular_file(a, b):
    """One regular file by both names: the same name or the same file."""
    a, b = a.split("\0")[0], b.split("\0")[0]
    try:
        first = os.stat(a)
    except (OSError, ValueError):
        return False
    if not stat.S_ISREG(first.st_mode):
        return False
    if a == b:
        return True
    try:
        second = os.stat(b)
    except (OSError, ValueError):
        return False
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


def run_program(argv, keys):
    progname = argv[0]
    eta = struct.unpack("f", struct.pack("f", 0.15))[0]
    alpha = struct.unpack("f", struct.pack("f", 0.075))[0]
    nReportErrors = 100
    ErrorLevel = struct.unpack("f", struct.pack("f", 0.04))[0]
    keypos = [0]

    runfile = None
    for arg in argv[1:]:
        b = arg.encode("latin-1")
        if not b.startswith(b"-"):
            runfile = arg
            break
        if len(b) >= 2 and b[1:2] == b"d":
            v = scan_real(Stream(b[2:]))
            if v is not None:
                ErrorLevel = v
        elif len(b) >= 2 and b[1:2] == b"e":
            v = scan_int(Stream(b[2:]))
            if v is not None:
                nReportErrors = v
    if runfile is None:
        sys_err("Usage:  %s {-en -df} runfilename\n" % progname)
        sys_err("   -en   =>  report error every n iterations\n")
        sys_err("   -df   =>  done if sum squared error < f\n")
        raise Exit(1)
    if nReportErrors == 0:
        fail("%s: report interval must not be 0\n" % progname)

    data = read_text(runfile)
    if data is None:
        fail("%s: can't open file %s\n" % (progname, runfile))
    fpRun = Stream(data)
    nRuns = scan_int(fpRun)
    if nRuns is None:
        fail("%s: can't read run count in %s\n" % (progname, runfile))

    for r in range(nRuns):
        fields = []
        for kind in "sssssdddddff":
            if kind == "s":
                v = scan_name(fpRun)
            elif kind == "d":
                v = scan_int(fpRun)
            else:
                v = scan_real(fpRun)
            if v is None:
                break
            fields.append(v)
        if len(fields) < 12:
            fail("%s: run record %d in %s is incomplete\n" % (progname, r + 1, runfile))
        (szResults, szError, szPattern, szWeights, szWeightsOut,
         nPatterns, nIterations, nIn, nHid, nOut, eta, alpha) = fields

        # arrays
        # a count below 1, or a row length nIn + 1 / nHid + 1 past the 16-bit range
        if min(nPatterns, nIn, nHid, nOut) < 1 or max(nIn, nHid) == 32767:
            fail("Sorry! Not enough memory for nodes\n")
        out0 = [[0.0] * nIn for _ in range(nPatterns)]
        out1 = [[0.0] * nHid for _ in range(nPatterns)]
        out2 = [[0.0] * nOut for _ in range(nPatterns)]
        delta2 = [[0.0] * nOut for _ in range(nPatterns)]
        delw2 = [[0.0] * (nHid + 1) for _ in range(nOut)]
        w2 = [[0.0] * (nHid + 1) for _ in range(nOut)]
        delta1 = [[0.0] * nHid for _ in range(nPatterns)]
        delw1 = [[0.0] * (nIn + 1) for _ in range(nHid)]
        w1 = [[0.0] * (nIn + 1) for _ in range(nHid)]
        target = [[0.0] * nOut for _ in range(nPatterns)]
        PatternID = [0.0] * nPatterns

        # weights
        data = read_text(szWeights)
        if data is None:
            fail("%s: can't open file %s\n" % (progname, szWeights))
        st = Stream(data)
        for h in range(nHid):
            for i in range(nIn + 1):
                v = scan_real(st)
                if v is not None:
                    w1[h][i] = v
                delw1[h][i] = 0.0
        for j in range(nOut):
            for h in range(nHid + 1):
                v = scan_real(st)
                if v is not None:
                    w2[j][h] = v
                delw2[j][h] = 0.0

        # patterns
        data = read_text(szPattern)
        if data is None:
            fail("%s: can't open file %s\n" % (progname, szPattern))
        st = Stream(data)
        p = 0
        while p < nPatterns:
            ok = True
            for i in range(nIn):
                v = scan_real(st)
                if v is None:
                    ok = False
                    break
                out0[p][i] = v
            if not ok:
                break
            for j in range(nOut):
                v = scan_real(st)
                if v is not None:
                    target[p][j] = v
            v = scan_real(st)
            if v is not None:
                PatternID[p] = v
                st.skip_space()
            p += 1
        if p < nPatterns:
            sys_err("%s:  %d out of %d patterns read\n" % (progname, p, nPatterns))
            nPatterns = p
        if nPatterns == 0:
            fail("%s: no patterns in file %s\n" % (progname, szPattern))

        # An output that is one of the run's inputs (or the run file) is
        # refused before anything is written; the final weights may replace
        # the initial weights.
        for k, out in enumerate((szError, szWeightsOut, szResults)):
            for m, inp in enumerate((szPattern, szWeights, runfile)):
                if (k, m) != (1, 1) and same_regular_file(inp, out):
                    fail("%s: can't write file %s\n" % (progname, out))

        # error log
        try:
            fpError = open(szError, "w", newline="\n", encoding="latin-1")
        except OSError:
            fail("%s: can't open file %s\n" % (progname, szError))
        sys_err("Training...\n" if nIterations > 1 else "Testing\n")

        def overflow(q):
            fpError.close()
            fail("%s: arithmetic overflow in iteration %d\n" % (progname, q))

        def weights_finite():
            return all(finite(*row) for row in w1) and all(finite(*row) for row in w2)

        def measure():
            error = 0.0
            for p in range(nPatterns):
                for j in range(nOut):
                    t, o = target[p][j], out2[p][j]
                    temp = add_store(t, -o)
                    error = add_store(error, temp * temp)
            return div_store(error, nPatterns)

        MonitorError = 0
        q = 0
        while q < nIterations:
            # forward pass and error terms
            for p in range(nPatterns):
                x0 = out0[p]
                x1 = out1[p]
                for h in range(nHid):
                    wr = w1[h]
                    s = wr[nIn]
                    for i in range(nIn):
                        s = add_store(wr[i] * x0[i], s)
                    x1[h] = sigmoid(s)
                x2 = out2[p]
                for j in range(nOut):
                    wr = w2[j]
                    s = wr[nHid]
                    for h in range(nHid):
                        s = add_store(wr[h] * x1[h], s)
                    x2[j] = sigmoid(s)
                d2 = delta2[p]
                tp = target[p]
                for j in range(nOut):
                    d2[j] = delta_out(tp[j], x2[j])
                d1 = delta1[p]
                for h in range(nHid):
                    s = 0.0
                    for j in range(nOut):
                        s = add_store(d2[j] * w2[j][h], s)
                    d1[h] = delta_hidden(x1[h], s)
            # batch update
            for j in range(nOut):
                s = 0.0
                for p in range(nPatterns):
                    s = add_store(delta2[p][j], s)
                dw = add_store(eta * s, alpha * delw2[j][nHid])
                w2[j][nHid] = add_store(w2[j][nHid], dw)
                delw2[j][nHid] = dw
                for h in range(nHid):
                    s = 0.0
                    for p in range(nPatterns):
                        s = add_store(delta2[p][j] * out1[p][h], s)
                    dw = add_store(eta * s, alpha * delw2[j][h])
                    w2[j][h] = add_store(w2[j][h], dw)
                    delw2[j][h] = dw
            for h in range(nHid):
                s = 0.0
                for p in range(nPatterns):
                    s = add_store(delta1[p][h], s)
                dw = add_store(eta * s, alpha * delw1[h][nIn])
                w1[h][nIn] = add_store(w1[h][nIn], dw)
                delw1[h][nIn] = dw
                for i in range(nIn):
                    s = 0.0
                    for p in range(nPatterns):
                        s = add_store(delta1[p][h] * out0[p][i], s)
                    dw = add_store(eta * s, alpha * delw1[h][i])
                    w1[h][i] = add_store(w1[h][i], dw)
                    delw1[h][i] = dw
            if not weights_finite():
                overflow(q)
            # keyboard
            if keypos[0] < len(keys):
                c = keys[keypos[0]]
                keypos[0] += 1
                if 97 <= c <= 122:
                    c -= 32
                if c == 69:
                    MonitorError = (MonitorError + 1) & 0xFF
                elif c == 27:
                    break
            # report step
            rem = q % abs(nReportErrors)
            if MonitorError or rem == 0:
                error = measure()
                if not finite(error) or not weights_finite():
                    overflow(q)
                sys_err("Iteration %5d/%-5d  Error %s\r" % (q, nIterations, c_f(error)))
                MonitorError = 0
                if rem == 0:
                    fpError.write("%d  %s\n" % (q, c_f(error)))
                if error < ErrorLevel:
                    break
            q += 1
        error = measure()
        if not finite(error) or not weights_finite():
            overflow(q)
        sys_err("Iteration %5d/%-5d  Error %s\n" % (q, nIterations, c_f(error)))
        fpError.write("\n%d  %s\n" % (q, c_f(error)))
        fpError.close()

        # final weights
        try:
            f = open(szWeightsOut, "w", newline="\n", encoding="latin-1")
        except OSError:
            fail("%s: can't write file %s\n" % (progname, szWeightsOut))
        out = []
        for h in range(nHid):
            for i in range(nIn + 1):
                out.append(g_form(w1[h][i]) + ("\n" if i % 8 == 7 else " "))
        for j in range(nOut):
            for h in range(nHid + 1):
                out.append(g_form(w2[j][h]) + ("\n" if j % 8 == 7 else " "))
        f.write("".join(out))
        f.close()

        # results
        lines = []
        for p in range(nPatterns):
            line = "%d   " % p
            for j in range(nOut):
                line += " " + c_f(out2[p][j])
            pid = PatternID[p]
            if math.isfinite(pid):
                line += "  %-6.0f\n" % pid
            else:
                line += "  %-6s\n" % c_f(pid)
            lines.append(line)
        try:
            f = open(szResults, "w", newline="\n", encoding="latin-1")
            f.write("".join(lines))
            f.close()
        except OSError:
            sys_err("%s: can't write file %s\n" % (progname, szResults))
            sys_err("".join(lines))
    return 0


def run_case(case_dir, out_dir):
    case_dir = os.path.abspath(case_dir)
    out_dir = os.path.abspath(out_dir)
    work = os.path.join(out_dir, "files")
    if os.path.exists(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    src = os.path.join(case_dir, "files")
    if os.path.isdir(src):
        shutil.copytree(src, work, symlinks=True)
    else:
        os.makedirs(work)
    args = []
    if os.path.exists(os.path.join(case_dir, "cmd")):
        with open(os.path.join(case_dir, "cmd"), "rb") as f:
            text = f.read().decode("latin-1")
        args = text.split("\n")
        if args and args[-1] == "":
            args.pop()
    keys = b""
    if os.path.exists(os.path.join(case_dir, "keys")):
        with open(os.path.join(case_dir, "keys"), "rb") as f:
            keys = f.read()
    ERR.clear()
    old = os.getcwd()
    os.chdir(work)
    try:
        status = run_program(["bpnet"] + args, keys)
    except Exit as e:
        status = e.status
    finally:
        os.chdir(old)
    with open(os.path.join(out_dir, "stderr"), "wb") as f:
        f.write("".join(ERR).encode("latin-1"))
    with open(os.path.join(out_dir, "status"), "w") as f:
        f.write("%d\n" % status)
    return status


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write("usage: oracle.py CASE_DIR OUT_DIR\n")
        sys.exit(2)
    run_case(sys.argv[1], sys.argv[2])
