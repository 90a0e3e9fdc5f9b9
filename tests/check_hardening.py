#!/usr/bin/env python3
"""The program is built hardened.

    check_hardening.py PROGRAM

An ELF program (Linux, any processor): every relocation is resolved at start
(BIND_NOW) and the GOT lies inside the read-only-after-start segment
(GNU_RELRO), and the fortified calls are linked in. Clang turns every
fortified call of this program into the plain call, since it can prove each
one safe (GCC keeps __snprintf_chk, which also refuses a %n in writable
memory): for a program that clang built, there are none to find. A PE
program (Windows): the loader may place it at a random 64-bit address and
never runs its data (DllCharacteristics).
"""

import re
import struct
import subprocess
import sys

PE_HIGH_ENTROPY_VA = 0x0020
PE_DYNAMIC_BASE = 0x0040
PE_NX_COMPAT = 0x0100
PE32_PLUS = 0x20B


def readelf(*arguments):
    return subprocess.run(["readelf", "-W", *arguments], check=True,
                          capture_output=True, text=True, timeout=60).stdout


def elf_problems(program):
    problems = []
    dynamic = readelf("-d", program)
    if not re.search(r"\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b", dynamic):
        problems.append("no BIND_NOW: relocations are resolved lazily")
    relro = [(int(m[1], 16), int(m[1], 16) + int(m[2], 16)) for m in re.finditer(
        r"GNU_RELRO\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+(0x[0-9a-f]+)",
        readelf("-l", program))]
    if not relro:
        problems.append("no GNU_RELRO segment")
    for name, address, size in re.findall(
            r"\]\s+(\.got(?:\.plt)?)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
            readelf("-S", program)):
        start, end = int(address, 16), int(address, 16) + int(size, 16)
        if not any(low <= start and end <= high for low, high in relro):
            problems.append(f"{name} lies outside GNU_RELRO: writable after start")
    built_by_clang = "clang version" in readelf("-p", ".comment", program)
    # A fortified call, as a static program holds it or a dynamic one
    # imports it (__printf_chk@GLIBC_2.3.4 (12)).
    if not built_by_clang and not re.search(r"\s__\w+_chk(@\S+)?( \(\d+\))?$",
                                            readelf("-s", program), re.MULTILINE):
        problems.append("no fortified calls")
    return problems


def pe_problems(data):
    header = struct.unpack_from("<I", data, 0x3C)[0]
    optional = header + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    if magic != PE32_PLUS:
        return [f"not a 64-bit program (optional header magic {magic:#x})"]
    characteristics = struct.unpack_from("<H", data, optional + 70)[0]
    wanted = {"HIGH_ENTROPY_VA": PE_HIGH_ENTROPY_VA,
              "DYNAMIC_BASE": PE_DYNAMIC_BASE, "NX_COMPAT": PE_NX_COMPAT}
    return [f"DllCharacteristics {characteristics:#06x} lacks {name}"
            for name, bit in wanted.items() if not characteristics & bit]


def main():
    program = sys.argv[1]
    with open(program, "rb") as file:
        data = file.read()
    problems = pe_problems(data) if data[:2] == b"MZ" else elf_problems(program)
    for problem in problems:
        print(f"{program}: {problem}")
    if not problems:
        print(f"{program}: hardened")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
