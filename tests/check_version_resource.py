#!/usr/bin/env python3
"""Zentrak.exe carries a version resource: file and product version, name and
description, in the numeric fields and in the strings Explorer shows.

    check_version_resource.py Zentrak.exe 1.01
"""

import struct
import sys

FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


def version_string(data, key):
    """The value of a StringFileInfo entry: UTF-16 key, padding, UTF-16 value."""
    start = data.find((key + "\0").encode("utf-16-le"))
    if start < 0:
        return None
    pos = start + 2 * (len(key) + 1)
    while data[pos:pos + 2] == b"\0\0":
        pos += 2
    end = data.find(b"\0\0", pos)
    while (end - pos) % 2:
        end = data.find(b"\0\0", end + 1)
    return data[pos:end].decode("utf-16-le")


def main():
    exe, version = sys.argv[1], sys.argv[2]
    data = open(exe, "rb").read()
    major, minor = (int(part) for part in version.split("."))
    at = data.find(struct.pack("<I", FIXED_FILE_INFO_SIGNATURE))
    assert at >= 0, "no VS_FIXEDFILEINFO"
    _, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", data, at)
    expected = (major << 16 | minor, 0)
    assert (file_ms, file_ls) == expected, (hex(file_ms), hex(file_ls))
    assert (product_ms, product_ls) == expected, (hex(product_ms), hex(product_ls))
    strings = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": "Zentrak",
        "OriginalFilename": "Zentrak.exe",
        "FileDescription": "Times batch jobs and commands",
    }
    for key, want in strings.items():
        got = version_string(data, key)
        assert got == want, f"{key}: {got!r}, expected {want!r}"
    print(f"version resource {version} present in {exe}")


if __name__ == "__main__":
    main()
