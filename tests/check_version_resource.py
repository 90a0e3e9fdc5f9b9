#!/usr/bin/env python3
"""Zentrak.exe carries its resources: a version resource (file and product
version, name and description, in the numeric fields and in the strings
Explorer shows) and an application manifest (run as the caller, the
supported systems from Windows 7 on, long paths).

    check_version_resource.py Zentrak.exe 1.01
"""

import struct
import sys
import xml.etree.ElementTree as ElementTree

FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
RT_MANIFEST = 24
SUPPORTED_SYSTEMS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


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


def check_version(data, version):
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


def resources(data, kind):
    """The bytes of every resource of the type `kind`, read from the PE
    resource directory: type, then name, then language, then the data."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, header + 6)
    table = header + 24 + optional_size
    for index in range(sections):
        name, size, rva, _, offset = struct.unpack_from(
            "<8sIIII", data, table + 40 * index)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return []

    def entries(directory):
        named, numbered = struct.unpack_from("<12xHH", data, offset + directory)
        for i in range(named + numbered):
            yield struct.unpack_from("<II", data, offset + directory + 16 + 8 * i)

    found = []
    for type_id, types in entries(0):
        if type_id != kind:
            continue
        for _, names in entries(types & 0x7FFFFFFF):
            for _, languages in entries(names & 0x7FFFFFFF):
                data_rva, data_size = struct.unpack_from("<II", data, offset + languages)
                start = data_rva - rva + offset
                found.append(data[start:start + data_size])
    return found


def check_manifest(data):
    manifests = resources(data, RT_MANIFEST)
    assert len(manifests) == 1, f"{len(manifests)} manifests, not 1"
    root = ElementTree.fromstring(manifests[0])
    level = [e.get("level") for e in root.iter()
             if e.tag.endswith("}requestedExecutionLevel")]
    assert level == ["asInvoker"], level
    systems = {e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")}
    assert systems == SUPPORTED_SYSTEMS, systems
    long_paths = [e.text for e in root.iter() if e.tag.endswith("}longPathAware")]
    assert long_paths == ["true"], long_paths


def main():
    exe, version = sys.argv[1], sys.argv[2]
    with open(exe, "rb") as program:
        data = program.read()
    check_version(data, version)
    check_manifest(data)
    print(f"version resource {version} and manifest present in {exe}")


if __name__ == "__main__":
    main()
