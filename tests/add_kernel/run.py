#!/usr/bin/env python3
"""Adds a kernel to a copy of the tree by README.md's "Adding a kernel".

    run.py SOURCE_DIR WORK_DIR [cmake configure arguments...]

Copies the source tree (without build folders) to WORK_DIR/tree, configures
it in WORK_DIR/tree/build with the arguments given, then carries out every
step of the README section in order: each `<!-- step: ACTION -->` comment
and the fenced block after it, where ACTION is

    append FILE                 the block added at the end of FILE
    create FILE                 FILE written with the block (it must be new)
    insert FILE before "TEXT"   the block put before the one line starting with TEXT
    run                         each line of the block run as a command, from the tree

and checks that the new kernel then stands in the pack: listed, verified,
proven and tested. Exits 0 when all of it holds, 1 with the failing step
otherwise.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

STEP = re.compile(r"^\s*<!-- step: (.*?) -->\s*$")
FENCE = re.compile(r"^(\s*)```")


def fail(what):
    print("add_kernel: " + what, file=sys.stderr)
    sys.exit(1)


def section(readme):
    """The lines of README's "Adding a kernel" section."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    try:
        start = lines.index("## Adding a kernel")
    except ValueError:
        fail("README.md has no section \"## Adding a kernel\"")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start + 1:end]


def steps(lines):
    """(action, block text) for each step comment and the fenced block after it."""
    out = []
    i = 0
    while i < len(lines):
        m = STEP.match(lines[i])
        i += 1
        if not m:
            continue
        while i < len(lines) and not FENCE.match(lines[i]):
            if lines[i].strip():
                fail("step \"%s\" is not followed by a fenced block" % m.group(1))
            i += 1
        if i == len(lines):
            fail("step \"%s\" has no block" % m.group(1))
        indent = len(FENCE.match(lines[i]).group(1))
        i += 1
        block = []
        while i < len(lines) and not FENCE.match(lines[i]):
            block.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        i += 1
        out.append((m.group(1), "\n".join(block) + "\n"))
    return out


def apply(tree, action, block):
    words = action.split(" ", 1)
    if words[0] == "run":
        for line in block.splitlines():
            if not line.strip():
                continue
            print("add_kernel: $ " + line, flush=True)
            if subprocess.run(shlex.split(line), cwd=tree).returncode != 0:
                fail("the command failed: " + line)
        return
    m = re.fullmatch(r'(\S+)(?: before "((?:[^"\\]|\\.)*)")?', words[1] if len(words) > 1 else "")
    if not m:
        fail("cannot read the step: " + action)
    path = os.path.join(tree, m.group(1))
    if words[0] == "create":
        if os.path.exists(path):
            fail(m.group(1) + " exists already")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        text = block
    else:
        if not os.path.exists(path):
            fail(m.group(1) + " does not exist")
        text = open(path, encoding="utf-8").read()
        if words[0] == "append" and m.group(2) is None:
            text += block
        elif words[0] == "insert" and m.group(2) is not None:
            anchor = m.group(2).replace('\\"', '"')
            lines = text.split("\n")
            at = [i for i, line in enumerate(lines) if line.startswith(anchor)]
            if len(at) != 1:
                fail("%d lines of %s start with %r, not one" % (len(at), m.group(1), anchor))
            lines[at[0]:at[0]] = block[:-1].split("\n")
            text = "\n".join(lines)
        else:
            fail("cannot read the step: " + action)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    print("add_kernel: %s" % action, flush=True)


def main():
    if len(sys.argv) < 3:
        fail("usage: run.py SOURCE_DIR WORK_DIR [cmake arguments...]")
    source, work = sys.argv[1], sys.argv[2]
    tree = os.path.join(work, "tree")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(source, tree, symlinks=True,
                    ignore=lambda d, names: [n for n in names if d == source and
                                             (n.startswith("build") or n.startswith(".git"))])
    todo = steps(section(os.path.join(tree, "README.md")))
    if not any(a == "run" for a, _ in todo) or len(todo) < 4:
        fail("README.md's steps are missing: %s" % [a for a, _ in todo])
    kernel = re.search(r"KERNEL\((\w+),", next(b for a, b in todo if a.startswith("append catalog/")))
    if not kernel:
        fail("no catalog row among the steps")
    name = kernel.group(1)

    configure = ["cmake", "-S", tree, "-B", os.path.join(tree, "build"), "-G", "Ninja"] + sys.argv[3:]
    if subprocess.run(configure, stdout=subprocess.DEVNULL).returncode != 0:
        fail("the copy does not configure")
    for action, block in todo:
        apply(tree, action, block)

    # The kernel now stands in the pack: listed, and tested by name.
    kpack = os.path.join(tree, "build", "tools", "kpack", "kpack")
    listed = subprocess.run([kpack, "list", "--dir", os.path.join(tree, "build", "kernels")],
                            capture_output=True, text=True, cwd=tree)
    if listed.returncode != 0 or ("\n%s  present" % name) not in "\n" + listed.stdout:
        fail("kpack list does not show %s present:\n%s" % (name, listed.stdout))
    tests = subprocess.run(["ctest", "--test-dir", "build", "-L", "kernel", "-R", name],
                           capture_output=True, text=True, cwd=tree)
    ran = re.search(r"tests passed, 0 tests failed out of (\d+)", tests.stdout)
    if tests.returncode != 0 or not ran or int(ran.group(1)) < 3:
        fail("the kernel tests do not take %s:\n%s" % (name, tests.stdout))
    shutil.rmtree(work, ignore_errors=True)
    print("add_kernel: %s added, verified, proven and tested (%s of its tests)" % (name, ran.group(1)))


if __name__ == "__main__":
    main()
