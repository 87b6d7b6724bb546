"""The stub of the extension module names exactly what the module has, and everything public
carries a docstring."""
from __future__ import annotations

import ast
import inspect
import pathlib

import ondrix
import ondrix._ondrix as module

STUB = pathlib.Path(ondrix.__file__).with_name("_ondrix.pyi")


def stub_names() -> dict[str, set[str]]:
    """Per top-level name of the stub, the public names its class defines (empty for a
    function or a constant)."""
    names: dict[str, set[str]] = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {item.name for item in node.body
                                if isinstance(item, ast.FunctionDef)}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = set()  # a constant
    return names


def public(names) -> set[str]:
    return {name for name in names if not name.startswith("__")}


def test_stub_matches_the_module():
    stub = stub_names()
    assert set(stub) == public(n for n in vars(module) if not n.startswith("_"))
    for name, members in stub.items():
        runtime = getattr(module, name)
        if inspect.isclass(runtime):
            assert public(members) == public(n for n in vars(runtime)), name


def described(name: str, value) -> bool:
    """Whether the docstring says more than the signature pybind11 writes at its top."""
    lines = (value.__doc__ or "").strip().splitlines()
    while lines and (lines[0].startswith(f"{name}(") or lines[0].startswith("Overloaded")
                     or not lines[0].strip()):
        lines.pop(0)
    return bool(lines)


def test_everything_public_has_a_docstring():
    missing = []
    for name in ondrix.__all__:
        value = getattr(ondrix, name)
        if not described(name, value):
            missing.append(name)
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                if member.startswith("_") or isinstance(attribute, property):
                    continue
                if callable(attribute) and not described(member, attribute):
                    missing.append(f"{name}.{member}")
    assert missing == []


def undocumented(owner: str, namespace: dict) -> list[str]:
    """The names of `namespace` (a module's or a class's vars()) without a docstring: classes,
    functions, methods, properties and __init__, and those of the classes it holds."""
    missing = []
    for name, value in namespace.items():
        if name.startswith("_") and name != "__init__":
            continue
        if inspect.ismodule(value) or not (inspect.isclass(value) or callable(value)
                                           or isinstance(value, property)):
            continue
        qualified = f"{owner}.{name}"
        if not described(name, value):
            missing.append(qualified)
        if inspect.isclass(value) and owner_of(value) == owner:
            missing.extend(undocumented(qualified, vars(value)))
    return missing


def owner_of(value: type) -> str:
    """The name under which the walk reaches a class it should descend into: the package for
    the package's own classes, so that a class imported from elsewhere (a base class, a type of
    the standard library) is not walked as if it were the package's."""
    module_name = value.__module__
    if module_name.startswith("ondrix"):
        return "ondrix" if "." not in value.__qualname__ else \
            "ondrix." + value.__qualname__.rsplit(".", 1)[0]
    return ""


def test_every_public_name_has_a_docstring():
    """Every class, function, method and property reachable from the package, and every
    __init__, says what it is beyond its signature."""
    missing = undocumented("ondrix", {n: v for n, v in vars(ondrix).items()
                                      if not n.startswith("_")})
    assert not missing, f"{len(missing)} without a docstring:\n" + "\n".join(missing)
