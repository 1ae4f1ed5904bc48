"""Fails unless a release wheel is fit to publish.

Usage: python tools/check-wheel.py WHEEL

Checks that the wheel is tagged manylinux for glibc 2.28 or older and that
`auditwheel show` finds it consistent with such a tag; that its module needs
no shared library beyond glibc's (the C++ runtime is linked in, and OpenSSL is
the one the interpreter already loaded, not a link-time dependency), keeps
its thread-local storage in static TLS and exports only its init function and the SHA-256 test hook;
and that the metadata carries the version from
kelvaroth/drummelin/qez/_version.py and the licence.
Needs pyelftools, which auditwheel brings.
"""

from __future__ import annotations

import ast
import io
import re
import subprocess
import sys
import zipfile
from email.parser import HeaderParser
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection

ROOT = Path(__file__).resolve().parents[1]
NEWEST_GLIBC = (2, 28)
# The aliases auditwheel writes beside the PEP 600 tags.
LEGACY = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}
# Each module of the wheel and its dynamic symbols: the engine's init
# function, the table its sibling borrows and two test hooks; the sibling's init.
MODULES = {
    "kelvaroth/drummelin/qez/_primitive_walk.cpython-312-x86_64-linux-gnu.so": {
        "PyInit__primitive_walk",
        "qez_form_api",
        "qez_engine_sha256",
        "qez_parallel_probe",
    },
    "kelvaroth/drummelin/qez/_canonical_form.cpython-312-x86_64-linux-gnu.so": {"PyInit__canonical_form"},
}
DF_STATIC_TLS = 0x10


def glibc_of(platform: str) -> tuple[int, int] | None:
    """The glibc version a platform tag promises, or None for a tag that is not manylinux x86_64."""
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", platform)
    if match:
        return int(match[1]), int(match[2])
    match = re.fullmatch(r"(manylinux\d+)_x86_64", platform)
    return LEGACY.get(match[1]) if match else None


def check_tags(wheel: Path) -> list[str]:
    problems = []
    # name-version-python-abi-platform[.platform...].whl
    platforms = wheel.stem.split("-")[-1].split(".")
    for platform in platforms:
        glibc = glibc_of(platform)
        if glibc is None or glibc > NEWEST_GLIBC:
            problems.append(f"platform tag {platform} is not manylinux for glibc 2.28 or older")
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", str(wheel)], check=False, capture_output=True, text=True
    )
    match = re.search(r'consistent with the following platform tag:\s+"([^"]+)"', shown.stdout)
    if shown.returncode != 0 or match is None:
        problems.append(f"auditwheel show failed:\n{shown.stdout}{shown.stderr}")
    else:
        glibc = glibc_of(match[1])
        if glibc is None or glibc > NEWEST_GLIBC:
            problems.append(f"auditwheel show: the module needs {match[1]}")
    return problems


def check_module(wheel: Path, archive: zipfile.ZipFile) -> list[str]:
    modules = sorted(name for name in archive.namelist() if name.endswith(".so"))
    if modules != sorted(MODULES):
        return [f"expected the modules {sorted(MODULES)} in {wheel.name}, found {modules}"]
    problems = []
    for module in modules:
        problems += [
            f"{module.rpartition('/')[2]}: {problem}"
            for problem in check_library(archive.read(module), MODULES[module])
        ]
    return problems


def check_library(library: bytes, exports: set[str]) -> list[str]:
    problems = []
    with io.BytesIO(library) as raw:
        elf = ELFFile(raw)
        needed = set()
        flags = 0
        for section in elf.iter_sections():
            if isinstance(section, DynamicSection):
                for tag in section.iter_tags():
                    if tag.entry.d_tag == "DT_NEEDED":
                        needed.add(tag.needed)  # type: ignore[attr-defined]  # DT_NEEDED tags only
                    elif tag.entry.d_tag == "DT_FLAGS":
                        flags |= tag.entry.d_val
        extra = needed - GLIBC_LIBRARIES
        if extra:
            problems.append(f"the module needs shared libraries beyond glibc: {sorted(extra)}")
        # See core/static_tls.cpp: thread-local storage the loader allocates lazily
        # turns a std::bad_alloc under memory exhaustion into an abort.
        has_tls = any(segment["p_type"] == "PT_TLS" for segment in elf.iter_segments())
        if has_tls and not flags & DF_STATIC_TLS:
            problems.append("the module's thread-local storage is not in static TLS")
        dynsym = elf.get_section_by_name(".dynsym")
        if not isinstance(dynsym, SymbolTableSection):
            return problems + ["the module has no dynamic symbol table"]
        exported = {
            symbol.name
            for symbol in dynsym.iter_symbols()
            if symbol.name
            and symbol["st_shndx"] != "SHN_UNDEF"
            and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK")
        }
        if exported != exports:
            problems.append(
                f"the module's dynamic symbols are {sorted(exported)[:20]} "
                f"({len(exported)}), not {sorted(exports)} alone"
            )
    return problems


def check_metadata(archive: zipfile.ZipFile) -> list[str]:
    source = (ROOT / "kelvaroth/drummelin/qez/_version.py").read_text()
    version = ast.literal_eval(source.partition("=")[2].strip())
    info = f"kelvaroth_drummelin_qez-{version}.dist-info"
    names = archive.namelist()
    if f"{info}/METADATA" not in names:
        return [f"no {info}/METADATA: the wheel is not of version {version}"]
    metadata = HeaderParser().parsestr(archive.read(f"{info}/METADATA").decode())
    problems = []
    expected = {"Version": version, "License-Expression": "MIT", "License-File": "LICENSE"}
    for field, value in expected.items():
        if metadata.get(field) != value:
            problems.append(f"METADATA {field} is {metadata.get(field)!r}, not {value!r}")
    if f"{info}/licenses/LICENSE" not in names:
        problems.append("the wheel does not carry LICENSE")
    return problems


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    wheel = Path(argv[0])
    with zipfile.ZipFile(wheel) as archive:
        problems = check_tags(wheel) + check_module(wheel, archive) + check_metadata(archive)
    for problem in problems:
        print(f"error: {wheel.name}: {problem}", file=sys.stderr)
    if not problems:
        print(
            f"{wheel.name}: manylinux for glibc 2.28 or older, self-contained, each module exports only "
            + "; ".join(
                f"{name.rpartition('/')[2].partition('.')[0]}: {', '.join(sorted(exports))}"
                for name, exports in sorted(MODULES.items())
            )
        )
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
