#!/usr/bin/env python3
"""Fails when varq-cli has a command or option that its man page or a shell completion does not know.

Reads the options from the built program's own --help and each subcommand's --help, so that a new option
cannot ship undocumented. Options documented but not (yet) in the program are allowed.

usage: check_cli_docs.py VARQ_CLI MAN_PAGE BASH_COMPLETION ZSH_COMPLETION FISH_COMPLETION
"""
import re
import subprocess
import sys


def help_sections(program, *args):
    """Returns {section title: [first word of each entry]} from CLI11's help text."""
    text = subprocess.run([program, *args, "--help"], check=True, capture_output=True, text=True).stdout
    sections, current = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            current = sections.setdefault(line[:-1].lower(), [])
        elif not line.strip():
            current = None
        elif current is not None and re.match(r"^  \S", line):
            current.append(line.split()[0])
    return sections


def options_of(sections):
    """-k,--key -> ['-k', '--key']."""
    return [opt for entry in sections.get("options", []) for opt in entry.split(",") if opt.startswith("-")]


def man_text(path):
    """The man page as plain text: font changes dropped, escaped hyphens made plain."""
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\f\[[A-Z]*\]", "", text)
    return text.replace("\\-", "-")


def man_sections(text):
    """{'': the GLOBAL OPTIONS section, command: the text of its .SS section}."""
    glob = re.search(r"^\.SH\s+\"?GLOBAL OPTIONS\"?\s*$(.*?)(?=^\.SH\s)", text, flags=re.M | re.S)
    sections = {"": glob.group(1) if glob else ""}
    parts = re.split(r"^\.SS\s+(\S+)\s*$", text, flags=re.M)
    for name, body in zip(parts[1::2], parts[2::2]):
        sections[name] = re.split(r"^\.SH\s", body, maxsplit=1, flags=re.M)[0]
    return sections


def has_word(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def fish_has(text, opt):
    if opt.startswith("--"):
        return re.search(r"(?:-l|--long-option)\s+" + re.escape(opt[2:]) + r"(?![\w-])", text) is not None
    return re.search(r"(?:-s|--short-option)\s+" + re.escape(opt[1:]) + r"(?![\w-])", text) is not None


def main():
    program, man_path, bash_path, zsh_path, fish_path = sys.argv[1:6]
    man = man_sections(man_text(man_path))
    global_man = man[""]
    completions = {
        "bash completion": (open(bash_path, encoding="utf-8").read(), has_word),
        "zsh completion": (open(zsh_path, encoding="utf-8").read(), has_word),
        "fish completion": (open(fish_path, encoding="utf-8").read(), fish_has),
    }
    missing = []

    top = help_sections(program)
    commands = top.get("subcommands", [])
    if not commands:
        missing.append("no subcommands found in 'varq-cli --help'; has its layout changed?")
    checked = 0
    for command, options in [("", options_of(top))] + [(c, options_of(help_sections(program, c))) for c in commands]:
        where = f"'varq-cli {command} --help'" if command else "'varq-cli --help'"
        if command:
            if command not in man:
                missing.append(f"man page: no '.SS {command}' section")
            for name, (text, _) in completions.items():
                if not has_word(text, command):
                    missing.append(f"{name}: command '{command}'")
        for opt in options:
            checked += 1
            # -h and -q are described once, among the global options; the rest in their command's section.
            if not has_word(man.get(command, ""), opt) and not has_word(global_man, opt):
                missing.append(f"man page: option {opt} of {where}")
            for name, (text, has) in completions.items():
                if not has(text, opt):
                    missing.append(f"{name}: option {opt} of {where}")
    if checked == 0:
        missing.append("no options found in the help texts; has their layout changed?")

    for line in missing:
        print("missing from the docs:", line)
    if not missing:
        print(f"{len(commands)} commands and {checked} options, all documented")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
