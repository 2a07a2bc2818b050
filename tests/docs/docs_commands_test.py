#!/usr/bin/env python3
"""Every shell command the README and docs/ show still names things that exist: our programs'
commands and options are in their own --help, our scripts are there with the modes shown, the
files named under the build exist, and every other program is installed. A renamed option or a
removed script fails here instead of in a reader's terminal. (The README's first block is run
whole by the guide test in host/icap.)

Usage: docs_commands_test.py <repository root> <posix bin folder>
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

OURS = ("sfhost", "vxreg", "keysetup", "blocksetup")
BUILTINS = {"export", "source", "[", "cd", "set", "exit", "true"}
SEPARATORS = {"|", "||", "&&", ";", "{", "}", "(", ")"}


def sh_blocks(path):
    """(heading, lines) of every ```sh block of a Markdown file."""
    blocks, heading, lines, language = [], "", None, None
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            if lines is None:
                lines, language = [], line[3:].strip()
            else:
                if language == "sh":
                    blocks.append((heading, lines))
                lines = None
        elif lines is not None:
            lines.append(line.rstrip("\n"))
        elif line.startswith("#"):
            heading = line.strip("# \n")
    return blocks


def commands(lines):
    """The simple commands of a block's lines (continuations joined, comments dropped), each a
    list of words with leading assignments removed."""
    # A synopsis wraps its options onto indented lines and writes choices as "[a | b]": the
    # indented line belongs to the command above, and a choice's words are checked as options.
    joined = []
    for line in lines:
        if joined and line.startswith(" ") and line.strip().startswith("["):
            joined[-1] += " " + line.strip()
        else:
            joined.append(line)
    text = "\n".join(re.sub(r"\[(-[^]]*)\]", lambda m: " " + m.group(1).replace("|", " ") + " ", line)
                     for line in joined).replace("\\\n", " ")
    found = []
    for line in text.splitlines():
        lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|(){}")
        lexer.whitespace_split, lexer.commenters = True, "#"
        try:
            words = list(lexer)
        except ValueError as e:
            found.append(["<unparsable>", line, str(e)])
            continue
        current = []
        for word in words + [";"]:
            if word in SEPARATORS:
                while current and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", current[0]):
                    current.pop(0)
                if current:
                    found.append(current)
                current = []
            else:
                current.append(word)
    return found


def help_text(*command):
    run = subprocess.run([*command, "--help"], capture_output=True, text=True, timeout=60)
    return run.stdout + run.stderr


def shell_functions(path):
    """The functions a sourced script defines (scripts/wine-env's wine_start, ...)."""
    return set(re.findall(r"^([A-Za-z_][A-Za-z0-9_]*)\(\)", open(path, encoding="utf-8").read(), re.M))


def main():
    root, bindir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    failures, checked = [], 0
    helps = {}
    functions = shell_functions(os.path.join(root, "scripts", "wine-env"))

    def fail(where, why):
        failures.append(f"{where}: {why}")
        print(f"FAIL {where}: {why}")

    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    for page in pages:
        for heading, lines in sh_blocks(page):
            for words in commands(lines):
                where = f"{os.path.relpath(page, root)} [{heading}] {' '.join(words)[:80]}"
                checked += 1
                if words[0] == "<unparsable>":
                    fail(where, words[2])
                    continue
                if words[0] == "sudo":
                    words = words[1:]
                program = words[0]
                name = os.path.basename(program)
                if name in OURS:
                    path = os.path.join(bindir, name)
                    if not os.access(path, os.X_OK):
                        fail(where, f"{name} is not built in {bindir}")
                        continue
                    rest = [w for w in words[1:] if not w.startswith("-")]
                    if name in ("sfhost", "vxreg") and "--config" in words:
                        rest = rest[1:]
                    text = helps.setdefault(name, help_text(path))
                    if name == "sfhost" and rest and not rest[0].startswith("<"):
                        text += helps.setdefault(f"sfhost {rest[0]}", help_text(path, rest[0]))
                    for word in words[1:]:
                        option = word.split("=", 1)[0]
                        if option.startswith("--") and not re.search(re.escape(option) + r"(?![\w-])", text):
                            fail(where, f"{name} --help does not know {option}")
                    if name in ("sfhost", "vxreg") and rest and not rest[0].startswith("<") and not re.search(rf"(^|\s){re.escape(rest[0])}\b", text):
                        fail(where, f"{name} --help has no command {rest[0]}")
                elif program.startswith(("./scripts/", "scripts/")):
                    script = os.path.join(root, program)
                    if not os.access(script, os.X_OK):
                        fail(where, f"{program} is not an executable script")
                        continue
                    usage = open(script, encoding="utf-8").read()
                    mode = words[1] if len(words) > 1 else ""
                    if mode and not mode.startswith("-") and not mode.isdigit() and not re.search(
                            rf"\b{re.escape(words[1])}\b", usage[:3000]):
                        fail(where, f"{program} does not mention the mode {words[1]}")
                elif program.startswith("build/"):
                    if not os.path.exists(os.path.join(root, program)) and not os.path.exists(
                            os.path.join(bindir, os.path.basename(program))):
                        fail(where, f"{program} is not built")
                elif program in BUILTINS or program in functions or program.startswith("$"):
                    pass
                elif not shutil.which(program) and not os.path.exists(os.path.join("/usr/sbin", program)):
                    fail(where, f"{program} is not installed (scripts/deps should install it)")
    print(f"docs: {checked} commands checked in {len(pages)} pages, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
