"""The installed package as an editor and help() see it."""

import ast
import importlib.metadata
import pathlib

import vm3dkit

PACKAGE = pathlib.Path(vm3dkit.__file__).parent


def stub_names(path):
    """Top-level names of a stub file (classes, functions, constants) and the
    members of its classes."""
    tree = ast.parse(path.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body
                                if isinstance(n, ast.FunctionDef) and not n.name.startswith("__")}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = set()
    return names


def test_stubs_match_the_runtime():
    assert (PACKAGE / "py.typed").exists()
    for stub, module in [("__init__.pyi", vm3dkit), ("zerlin.pyi", vm3dkit.zerlin)]:
        for name, members in stub_names(PACKAGE / stub).items():
            assert hasattr(module, name), f"{stub}: {name} missing at run time"
            runtime = getattr(module, name)
            for member in members:
                assert hasattr(runtime, member), f"{stub}: {name}.{member} missing at run time"
    public = [n for n in vm3dkit.__all__ if n != "zerlin"]
    assert set(public) <= set(stub_names(PACKAGE / "__init__.pyi"))


def test_metadata_beside_the_package():
    # importlib.metadata and pip find the package through its .dist-info.
    dist = importlib.metadata.distribution("vm3dkit")
    assert dist.version == vm3dkit.__version__
    assert pathlib.Path(dist.locate_file("vm3dkit")).resolve() == PACKAGE.resolve()
    assert [r.split()[0] for r in dist.requires or []] == ["numpy"]


def test_public_calls_have_docstrings():
    for cls in (vm3dkit.Camera, vm3dkit.Frame, vm3dkit.PeakFinder, vm3dkit.Scan, vm3dkit.Features,
                vm3dkit.Calibration, vm3dkit.CalibrationReport, vm3dkit.Window):
        assert cls.__doc__
        for name in dir(cls):
            if not name.startswith("_") and callable(getattr(cls, name)):
                assert getattr(cls, name).__doc__, f"{cls.__name__}.{name} has no docstring"
    assert vm3dkit.zerlin.decode.__doc__ and vm3dkit.__doc__ and vm3dkit.calibrate.__doc__
