"""The Python package's reference: pydoc's HTML pages of vm3dkit and
vm3dkit.zerlin, from the package found on sys.path.

    python_reference.py OUTPUT_FOLDER INSTALLED_FOLDER

The pages name the package's files in INSTALLED_FOLDER (where the Debian
package puts them) instead of the build tree, and links to pages that are
not part of the reference (the standard library's, the package's private
modules) are left as plain text, so the pages are the same from any build.
"""
import importlib
import pathlib
import pydoc
import re
import sys

PUBLIC = ["vm3dkit", "vm3dkit.zerlin"]


def main() -> None:
    out = pathlib.Path(sys.argv[1])
    installed = sys.argv[2]
    out.mkdir(parents=True, exist_ok=True)
    doc = pydoc.HTMLDoc()
    for name in PUBLIC:
        module = importlib.import_module(name)
        page = doc.page(pydoc.describe(module), doc.docmodule(module))
        built = str(pathlib.Path(module.__file__).parent)
        page = page.replace(built, installed)

        def keep(match: "re.Match[str]") -> str:
            target = match.group(1).split("#", 1)[0]
            if target == "" or target.startswith("file:") or target[:-5] in PUBLIC:
                return match.group(0)
            return match.group(2)

        page = re.sub(r'<a href="([^"]*)">(.*?)</a>', keep, page, flags=re.S)
        (out / f"{name}.html").write_text(page)
    # Every address a repr shows would differ between runs.
    for page in out.glob("*.html"):
        if re.search(r"0x[0-9a-f]{8,}", page.read_text()):
            sys.exit(f"{page}: a memory address made it into the reference")


main()
