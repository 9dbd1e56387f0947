#!/usr/bin/env python3
"""Mutation testing for the module and host sources.

Each mutant is one small deliberate fault in one source line: a comparison
moved across its boundary or turned around, an integer constant off by one,
+ 1 and - 1 swapped, true and false swapped, && and || swapped, a condition
negated, a release or check call dropped, a one-line guard
(`if (...) return/throw/...;`) dropped. Code in comments, string and
character literals, preprocessor lines and static_asserts is left alone.

Every mutant is built (ninja, only what changed) and run against the whole
ctest suite; the suite kills it when a test fails or times out (a mutant that
hangs is killed). A mutant that does not build is stillborn and counts for
nothing. Prints the score (killed / (killed + survived)) and each survivor.

The mutants are applied to a copy of the source tree per worker
(build-mutate/wN/src, with its build folder build-mutate/wN/build, or
build-asan with --sanitize), never to
the working tree, so an interrupted run leaves nothing behind there; the copy
is synced from the working tree at the start of each run (only files that
differ are rewritten, so the builds stay incremental), and every mutated file
is restored in it afterwards, also on Ctrl-C.

  python3 tools/mutate.py [FILE...] [--max N] [--seed S] [--jobs J]
                          [--ctest-jobs K] [--timeout SECONDS] [--exclude REGEX]
                          [--survivors REPORT] [--sanitize] [--list]
  python3 tools/mutate.py --score REPORT [REPORT...]

A survivor that no test can tell from the original (an equivalent mutant) is
listed, with the reason, in tests/mutation/<source path>.txt, a line each:
<what> TAB <mutated line, stripped> TAB <why it is equivalent>. Such a
survivor counts as equivalent, not survived; the score is killed / (killed +
survived), and a listed mutant that a test kills, or one that no longer
exists, is reported so the lists stay true. --score REPORT scores an earlier
report.txt against the lists without running anything.
"""
import argparse
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
EQUIVALENT_DIR = os.path.join(ROOT, "tests", "mutation")
DEFAULT_GLOBS = ["treedoc/*.cpp", "treedoc/*.h", "toolstrip/*.cpp", "toolstrip/*.h",
                 "host/**/*.cpp", "host/**/*.h"]


# ---- masking: which characters are code -----------------------------------

def mask(text):
    """The text with every character that is not code (comments, string and
    character literals, preprocessor lines) replaced by a space; newlines
    stay, so offsets and line numbers match the original."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            # A preprocessor line, with its continuation lines.
            j = i
            while j < n:
                e = text.find("\n", j)
                if e < 0:
                    e = n
                if e > 0 and text[e - 1] == "\\":
                    j = e + 1
                    continue
                break
            blank(i, e)
            i = e
            continue
        line_start = False
        if c == "\n":
            line_start = True
            i += 1
        elif text.startswith("//", i):
            e = text.find("\n", i)
            e = n if e < 0 else e
            blank(i, e)
            i = e
        elif text.startswith("/*", i):
            e = text.find("*/", i + 2)
            e = n if e < 0 else e + 2
            blank(i, e)
            i = e
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                       or text[i - 2:i] in ("u8",) or text[i - 1] in "uUL"):
            p = text.find("(", i + 2)
            delim = text[i + 2:p]
            e = text.find(")" + delim + '"', p)
            e = n if e < 0 else e + len(delim) + 2
            blank(i, e)
            i = e
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            # A string or character literal (a ' after a digit or letter is a
            # digit separator).
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i, min(j + 1, n))
            i = j + 1
        else:
            i += 1
    masked = "".join(out)
    # static_assert lines: a change there only stops the build.
    lines = masked.split("\n")
    for k, line in enumerate(lines):
        if "static_assert" in line:
            lines[k] = " " * len(line)
    return "\n".join(lines)


# ---- operators ---------------------------------------------------------------

CMP = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
DROP_CALL = re.compile(
    r"^(\s*)((?:\w+::)*(?:host_free|jn_delete|jref_drop|release\w*|drop_index|luaL_check\w+|luaL_arg\w+|lua_pop|"
    r"lua_settop|luaL_checkversion\w*)\s*\(.*\)\s*;)\s*$")
GUARD = re.compile(r"^(\s*)(if \(.*\) (?:return|throw|break|continue|luaL_error|luaL_argerror|lua_error|kes_raise\w*)\b.*;)\s*$")
INT = re.compile(r"(?<![\w.'])(\d+)([uUlL]*)(?![\w.'])")


def closing_paren(s, open_at):
    depth = 0
    for k in range(open_at, len(s)):
        if s[k] == "(":
            depth += 1
        elif s[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def balanced(s):
    return s.count("(") == s.count(")")


def mutants_of_line(code, line):
    """(start, end, replacement, what) for the code of one line (`code` is
    the masked line, `line` the original)."""
    found = []
    for m in re.finditer(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)", code):
        op = m.group(1)
        found.append((m.start(), m.end(), CMP[op], f"'{op}' -> '{CMP[op]}'"))
    for m in re.finditer(r"(?<=\s)(&&|\|\|)(?=\s)", code):
        other = "||" if m.group(1) == "&&" else "&&"
        found.append((m.start(), m.end(), other, f"'{m.group(1)}' -> '{other}'"))
    for m in re.finditer(r"\b(true|false)\b", code):
        other = "false" if m.group(1) == "true" else "true"
        found.append((m.start(), m.end(), other, f"{m.group(1)} -> {other}"))
    for m in re.finditer(r"(?<=\s)([+-]) 1\b(?![.\w])", code):
        other = "-" if m.group(1) == "+" else "+"
        found.append((m.start(), m.end(), other + " 1", f"'{m.group(1)} 1' -> '{other} 1'"))
    for m in INT.finditer(code):
        value, suffix = int(m.group(1)), m.group(2)
        if re.search(r"[+-] $", code[:m.start()]) and value == 1:
            continue  # the sign swap above
        for v in ([value + 1, value - 1] if value > 0 else [value + 1]):
            found.append((m.start(), m.end(), f"{v}{suffix}", f"{value} -> {v}"))
    for m in re.finditer(r"\b(if|while) \(", code):
        open_at = m.end() - 1
        close_at = closing_paren(code, open_at)
        if close_at < 0:
            continue
        cond = line[open_at + 1:close_at]
        found.append((open_at + 1, close_at, f"!({cond})", f"{m.group(1)} condition negated"))
    if balanced(code):
        m = DROP_CALL.match(code)
        if m:
            found.append((m.start(2), m.end(2), "(void)0;", "call dropped: " + line[m.start(2):m.end(2)].strip()))
        m = GUARD.match(code)
        if m:
            found.append((m.start(2), m.end(2), "", "guard dropped: " + line[m.start(2):m.end(2)].strip()))
    return found


def has_code(path, text):
    if path.endswith(".cpp"):
        return True
    # A header counts when it defines functions (inline, templates).
    return re.search(r"\)\s*(?:const\s*)?(?:noexcept\s*)?\{", mask(text)) is not None


def mutants_of_file(rel):
    with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
        text = f.read()
    if not has_code(rel, text):
        return []
    code_lines = mask(text).split("\n")
    lines = text.split("\n")
    result = []
    for no, (code, line) in enumerate(zip(code_lines, lines), start=1):
        if not code.strip():
            continue
        for start, end, repl, what in mutants_of_line(code, line):
            result.append({"file": rel, "line": no, "start": start, "end": end, "repl": repl, "what": what})
    return result


def apply(text, mutant):
    lines = text.split("\n")
    line = lines[mutant["line"] - 1]
    lines[mutant["line"] - 1] = line[:mutant["start"]] + mutant["repl"] + line[mutant["end"]:]
    return "\n".join(lines), lines[mutant["line"] - 1]


# ---- workers -------------------------------------------------------------------

def tree_files():
    out = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT,
                         check=True, capture_output=True).stdout.decode()
    return [f for f in out.split("\0") if f and os.path.isfile(os.path.join(ROOT, f))]


def sync_tree(dst):
    """Makes dst a copy of the working tree's files, rewriting only those that
    differ (so ninja rebuilds only what changed since the last run)."""
    for rel in tree_files():
        src_path, dst_path = os.path.join(ROOT, rel), os.path.join(dst, rel)
        with open(src_path, "rb") as f:
            data = f.read()
        try:
            with open(dst_path, "rb") as f:
                if f.read() == data:
                    continue
        except FileNotFoundError:
            os.makedirs(os.path.dirname(dst_path), exist_ok=True)
        with open(dst_path, "wb") as f:
            f.write(data)
        shutil.copymode(src_path, dst_path)


class Worker:
    def __init__(self, base, index, args, env):
        self.dir = os.path.join(base, f"w{index}")
        self.src = os.path.join(self.dir, "src")
        self.build = os.path.join(self.dir, "build-asan" if args.sanitize else "build")
        self.args, self.env = args, env
        self.restore = {}  # path -> original text of a file mutated now
        self.lock = threading.Lock()  # held while files are written
        self.proc = None  # the ninja or ctest run in progress

    def prepare(self):
        sync_tree(self.src)
        # A file mutated when a run ended abruptly may have left an object
        # built from the mutant that is newer than the restored source.
        marker = os.path.join(self.dir, "mutated")
        if os.path.exists(marker):
            with open(marker, encoding="utf-8") as f:
                for path in f.read().split("\n"):
                    if path and os.path.exists(path):
                        os.utime(path)
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            flags = ["-DKES_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=Debug"] if self.args.sanitize else []
            subprocess.run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja", *flags], check=True,
                           stdout=subprocess.DEVNULL)
        return self.make() and self.test()[0]

    def make(self):
        self.proc = subprocess.Popen(["ninja", "-C", self.build], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            return self.proc.wait() == 0
        finally:
            self.proc = None

    def test(self):
        cmd = ["ctest", "--test-dir", self.build, "-j", str(self.args.ctest_jobs), "--timeout", str(self.args.timeout),
               "--stop-on-failure"]
        if self.args.exclude:
            cmd += ["-E", self.args.exclude]
        # In a session of its own, so that the whole run can be ended at once.
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
                                     start_new_session=True)
        try:
            out, _ = self.proc.communicate(timeout=self.args.timeout * 4)
        except subprocess.TimeoutExpired:
            self.end_test()
            return False, "the suite timed out"
        finally:
            rc, self.proc = self.proc.returncode, None
        failed = re.findall(r"^\s*\d+ - (\S+)", out.decode(errors="replace"), re.M)
        return rc == 0, ", ".join(failed[:3])

    def end_test(self):
        proc = self.proc
        if proc and proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()

    def run(self, mutant):
        path = os.path.join(self.src, mutant["file"])
        with open(path, encoding="utf-8") as f:
            original = f.read()
        mutated, new_line = apply(original, mutant)
        start = time.monotonic()
        try:
            with self.lock:
                self.restore[path] = original
                with open(os.path.join(self.dir, "mutated"), "w", encoding="utf-8") as f:
                    f.write(path + "\n")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(mutated)
            if not self.make():
                status, by = "stillborn", ""
            else:
                passed, by = self.test()
                status = "survived" if passed else "killed"
        finally:
            self.put_back()
        mutant.update(status=status, by=by, seconds=time.monotonic() - start, mutated=new_line.strip())
        return mutant

    def put_back(self):
        with self.lock:
            self.put_back_locked()

    def put_back_locked(self):
        for path, original in list(self.restore.items()):
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
            del self.restore[path]


def read_report(path):
    """The rows of a report.txt: (status, file, line, what, mutated line)."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            r = line.rstrip("\n").split("\t")
            if len(r) == 4:
                file, number = r[1].rsplit(":", 1)
                yield r[0], file, int(number), r[2], r[3]


def load_equivalents():
    """{(file, what, mutated line): reason} from tests/mutation/<file>.txt."""
    found = {}
    TUNING.clear()
    for path in sorted(glob.glob(os.path.join(EQUIVALENT_DIR, "**", "*.txt"), recursive=True)):
        source = os.path.relpath(path, EQUIVALENT_DIR)[:-len(".txt")]
        # A block of comment lines starting "# Tuning" heads a group of
        # entries that runs to the next comment block or blank line.
        in_tuning, after_comment = False, False
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if line.startswith("#"):
                    if not after_comment:
                        in_tuning = line.startswith("# Tuning")
                    after_comment = True
                    continue
                after_comment = False
                if not line.strip():
                    in_tuning = False
                    continue
                parts = line.split("\t")
                if len(parts) != 3 or not parts[2].strip():
                    sys.exit(f"mutate: {os.path.relpath(path, ROOT)}:{number}: "
                             "want <what> TAB <mutated line> TAB <reason>")
                found[(source, parts[0], parts[1].strip())] = parts[2].strip()
                if in_tuning:
                    TUNING.add((source, parts[0], parts[1].strip()))
    return found


# The listed mutants of "# Tuning" groups (filled by load_equivalents).
TUNING = set()


def equivalent_key(m):
    return (m["file"], m["what"], m["mutated"].strip())


def sort_out(done, equivalents, files):
    """Marks each listed survivor equivalent; prints the list entries that a
    test kills, or that match no mutant of the files run."""
    seen = set()
    survived = {equivalent_key(m) for m in done if m["status"] == "survived"}
    for m in done:
        k = equivalent_key(m)
        if k not in equivalents:
            continue
        seen.add(k)
        if m["status"] == "survived":
            m["status"] = "equivalent"
        elif m["status"] == "killed" and k not in survived:
            # Lines of the same text elsewhere share the key: a warning only
            # when no mutant of that key survives.
            print(f"mutate: listed as equivalent but killed: {m['file']}:{m['line']}: {m['what']}\n    {m['mutated']}")
    for k in sorted(set(equivalents) - seen):
        if k[0] in files:
            print(f"mutate: listed as equivalent, no such mutant (the code changed?): {k[0]}: {k[1]}\n    {k[2]}")


def print_score(done, seconds=None, jobs=1):
    killed = sum(m["status"] == "killed" for m in done)
    survived = sum(m["status"] == "survived" for m in done)
    equivalent = sum(m["status"] == "equivalent" for m in done)
    stillborn = sum(m["status"] == "stillborn" for m in done)
    live = killed + survived
    score = 100.0 * killed / live if live else 100.0
    raw = 100.0 * killed / (live + equivalent) if live + equivalent else 100.0
    line = (f"\nmutation score: {killed} of {live} non-equivalent mutants killed ({score:.1f}%); "
            f"{equivalent} equivalent (listed in tests/mutation/), {raw:.1f}% of all that built; "
            f"{stillborn} stillborn (did not build)")
    tuning = sum(m["status"] == "equivalent" and equivalent_key(m) in TUNING for m in done)
    if seconds is not None:
        line += (f"; {seconds:.0f} s for {len(done)} mutants, "
                 f"{seconds * jobs / max(1, len(done)):.1f} s a mutant per worker")
    print(line)
    if tuning:
        print(f"of the equivalent, {tuning} are tuning constants (a '# Tuning' group); counted as survivors: "
              f"{killed} of {live + tuning} ({100.0 * killed / (live + tuning):.1f}%)")
    by_dir = {}
    for m in done:
        d = os.path.dirname(m["file"])
        k, s_, e = by_dir.get(d, (0, 0, 0))
        by_dir[d] = (k + (m["status"] == "killed"), s_ + (m["status"] == "survived"), e + (m["status"] == "equivalent"))
    for d, (k, s_, e) in sorted(by_dir.items()):
        if k + s_:
            print(f"  {d}: {k} of {k + s_} killed ({100.0 * k / (k + s_):.1f}%), {e} equivalent")
    return survived


def score_report(paths):
    """Scores reports together; a row of a later report replaces the same
    mutant's row of an earlier one (e.g. a --sanitize run of the survivors
    of the reports before it)."""
    rows = {}
    for path in paths:
        for status, file, number, what, mutated in read_report(path):
            rows[(file, number, what, mutated.strip())] = {
                "status": "survived" if status == "equivalent" else status,
                "file": file, "line": number, "what": what, "mutated": mutated}
    done = list(rows.values())
    sort_out(done, load_equivalents(), {m["file"] for m in done})
    for m in done:
        if m["status"] == "survived":
            print(f"survived: {m['file']}:{m['line']}: {m['what']}\n    {m['mutated']}")
    return 0 if not print_score(done) else 3


def carry_over(report, mutants, key, equivalents):
    """Splits the mutants into those taken from an earlier report (killed
    there, or surviving there and listed as equivalent) and those to run.
    A row matches by file, line, change and mutated line first; the rest by
    all but the line, as many mutants per key as the report has rows, so
    that of two lines of the same text one killed and one surviving, the
    survivor is not taken as killed."""
    import collections
    exact, loose = {}, collections.defaultdict(list)
    for status, file, number, what, mutated in read_report(report):
        k = (file, what, mutated.strip())
        exact[(k, number)] = status
        loose[k].append(status)
    pending, statuses = [], {}
    for m in mutants:
        k = key(m)
        status = exact.pop((k, m["line"]), None)
        if status is not None:
            loose[k].remove(status)
            statuses[id(m)] = status
        else:
            pending.append(m)
    for m in pending:
        k = key(m)
        if loose[k]:
            # A killed row first, if the key has one.
            status = "killed" if "killed" in loose[k] else loose[k][0]
            loose[k].remove(status)
            statuses[id(m)] = status
    carried, run = [], []
    for m in mutants:
        status = statuses.get(id(m))
        k = key(m)
        if status == "killed" or (status in ("survived", "equivalent") and k in equivalents):
            carried.append(dict(m, status="killed" if status == "killed" else "survived",
                                by="earlier run", mutated=k[2], seconds=0.0))
        else:
            run.append(m)
    return carried, run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*", help="sources to mutate (default: the modules and host/, headers with code)")
    ap.add_argument("--max", type=int, default=0, help="run a random sample of at most N mutants")
    ap.add_argument("--seed", type=int, default=1, help="seed of the sample (default 1)")
    ap.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 4)),
                    help="workers, each with its own copy and build folder")
    ap.add_argument("--ctest-jobs", type=int, default=0, help="ctest -j per worker (default: cores / workers)")
    ap.add_argument("--timeout", type=int, default=120, help="seconds a test may take before it counts as a kill")
    # The header check reads which headers each module object was compiled
    # from; a mutant never changes an #include, and the check takes longer
    # than the rest of the suite.
    ap.add_argument("--exclude", default=r"^imports\.headers$",
                    help="ctest -E: tests a mutant cannot fail (default: the header check); '' runs all")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-mutate"))
    ap.add_argument("--survivors", metavar="REPORT",
                    help="run only the mutants that survived in REPORT (a report.txt of an earlier run), "
                         "e.g. after tests were added")
    ap.add_argument("--since", metavar="REPORT",
                    help="take the mutants that REPORT (a report.txt of an earlier run) lists as killed as still "
                         "killed, and run every other one: the survivors and the mutants of lines changed since; "
                         "sound while only tests were added or the changed lines are the ones run again")
    ap.add_argument("--sanitize", action="store_true",
                    help="build the copies with ASan and UBSan (as run.sh asan), so that a read or write past a "
                         "block kills; the suite takes about 4 times as long")
    ap.add_argument("--list", action="store_true", help="print the mutants and stop")
    ap.add_argument("--score", metavar="REPORT", nargs="+",
                    help="score earlier reports against the lists of equivalent mutants, a later report's row "
                         "replacing the same mutant's row of an earlier one; run nothing")
    args = ap.parse_args()
    if args.score:
        return score_report(args.score)
    equivalents = load_equivalents()
    if not args.ctest_jobs:
        args.ctest_jobs = max(1, (os.cpu_count() or 2) // args.jobs)

    files = []
    for f in args.files or ([] if args.survivors else DEFAULT_GLOBS):
        rel = os.path.relpath(os.path.realpath(f), ROOT) if os.path.exists(f) else f
        matches = sorted(glob.glob(os.path.join(ROOT, rel), recursive=True))
        if not matches:
            sys.exit(f"mutate: no file {f}")
        files += [os.path.relpath(m, ROOT) for m in matches]
    survivors = None
    if args.survivors:
        # Matched by file, change and mutated line, not by line number, so a
        # report stays usable after lines above a survivor moved.
        survivors = {(file, what, mutated.strip()) for status, file, _, what, mutated in read_report(args.survivors)
                     if status == "survived"}
        if not args.files:
            files = sorted({k[0] for k in survivors})
    files = sorted(set(files))
    mutants = [m for f in files for m in mutants_of_file(f)]
    texts = {}

    def key(m):
        if m["file"] not in texts:
            with open(os.path.join(ROOT, m["file"]), encoding="utf-8") as f:
                texts[m["file"]] = f.read()
        return (m["file"], m["what"], apply(texts[m["file"]], m)[1].strip())
    if survivors is not None:
        mutants = [m for m in mutants if key(m) in survivors]
    carried = []
    if args.since:
        carried, mutants = carry_over(args.since, mutants, key, equivalents)
        print(f"mutate: {len(carried)} mutants of {args.since} taken as they were there "
              f"(killed, or listed as equivalent)")
    if args.max and len(mutants) > args.max:
        mutants = random.Random(args.seed).sample(mutants, args.max)
    mutants.sort(key=lambda m: (m["file"], m["line"], m["start"], m["repl"]))
    if args.list:
        for m in mutants:
            print(f"{m['file']}:{m['line']}: {m['what']}")
        print(f"{len(mutants)} mutants in {len(files)} files")
        return 0
    if not mutants and not carried:
        print("mutate: no mutants")
        return 0

    env = dict(os.environ)
    if args.sanitize:
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    shared = os.path.realpath(os.path.join(ROOT, "..", "shared"))
    if "KES_SHARED_DIR" not in env and os.path.isdir(shared):
        env["KES_SHARED_DIR"] = shared  # the copies have no shared folder beside them
    workers = [Worker(args.build_dir, i, args, env) for i in range(args.jobs)]

    def stop(signum, _frame):
        # Every copy gets its file back; the locks stay held, so no worker
        # writes a mutant after that, and the process ends with its threads.
        for w in workers:
            w.lock.acquire()
            w.put_back_locked()
            w.end_test()
        print(f"\nmutate: stopped; the copies in {args.build_dir} hold the unmutated sources", flush=True)
        os._exit(128 + signum)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    t0 = time.monotonic()
    print(f"mutate: {len(mutants)} mutants in {len(files)} files, {args.jobs} workers; preparing the copies")
    ready = [None] * len(workers)
    threads = [threading.Thread(target=lambda i=i: ready.__setitem__(i, workers[i].prepare()), daemon=True)
               for i in range(len(workers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if not all(ready):
        print("mutate: the unmutated tree does not build or pass its tests; stopping")
        return 1
    print(f"mutate: copies ready in {time.monotonic() - t0:.0f} s")

    # Each worker takes a run of consecutive mutants (mostly of one file, so a
    # build recompiles one file for the restore and the next mutant at once).
    lock = threading.Lock()
    queue = list(mutants)
    done = []

    def work(w):
        while True:
            with lock:
                if not queue:
                    return
                m = queue.pop(0)
            m = w.run(m)
            with lock:
                done.append(m)
                print(f"[{len(done)}/{len(mutants)}] {m['status']:9} {m['seconds']:5.1f} s  "
                      f"{m['file']}:{m['line']}: {m['what']}" + (f"  ({m['by']})" if m["by"] else ""), flush=True)

    run_start = time.monotonic()
    threads = [threading.Thread(target=work, args=(w,), daemon=True) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - run_start
    for w in workers:
        w.make()  # leave each copy built from the unmutated sources
    done += carried

    sort_out(done, equivalents, set(files))
    survived = sorted((m for m in done if m["status"] == "survived"), key=lambda m: (m["file"], m["line"]))
    print()
    for m in survived:
        print(f"survived: {m['file']}:{m['line']}: {m['what']}\n    {m['mutated']}")
    print_score(done, elapsed, args.jobs)
    with open(os.path.join(args.build_dir, "report.txt"), "w", encoding="utf-8") as f:
        for m in sorted(done, key=lambda m: (m["file"], m["line"], m["start"])):
            f.write(f"{m['status']}\t{m['file']}:{m['line']}\t{m['what']}\t{m['mutated']}\n")
    return 0 if not survived else 3


if __name__ == "__main__":
    sys.exit(main())
