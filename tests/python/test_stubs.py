"""The type stubs say what the module is: every public name, class and
function of bpnet and bpnet.sklearn with its parameters (names, kinds and
defaults) as the code has them; and dir(bpnet) is the interface."""
import ast
import importlib
import inspect
import pathlib

import pytest

import bpnet


def stub_functions(tree):
    """(qualified name, [(parameter, kind, default source)]) of a stub's defs."""
    found = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                found[prefix + node.name] = None
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                decorators = [ast.unparse(d) for d in node.decorator_list]
                if any(d.endswith(".setter") for d in decorators):
                    continue
                a = node.args
                params = [(p.arg, "positional") for p in a.posonlyargs + a.args]
                params += [(p.arg, "keyword") for p in a.kwonlyargs]
                defaults = [None] * (len(a.posonlyargs + a.args) - len(a.defaults)) + a.defaults
                defaults += a.kw_defaults
                found[prefix + node.name] = (
                    "property" if "property" in decorators else
                    [(n, k, None if d is None else ast.unparse(d))
                     for (n, k), d in zip(params, defaults)
                     if n not in ("self", "cls")])
    visit(tree.body, "")
    return found


def real_parameters(obj):
    kinds = {inspect.Parameter.KEYWORD_ONLY: "keyword"}
    return [(p.name, kinds.get(p.kind, "positional"),
             None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in inspect.signature(obj).parameters.values() if p.name not in ("self", "cls")]


@pytest.mark.parametrize("module_name", ["bpnet", "bpnet.sklearn"])
def test_the_stubs_match_the_code(module_name):
    pytest.importorskip("sklearn") if module_name == "bpnet.sklearn" else None
    module = importlib.import_module(module_name)
    stub = pathlib.Path(module.__file__).with_suffix(".pyi")
    stubbed = stub_functions(ast.parse(stub.read_text()))
    for name in module.__all__:
        assert name in stubbed or name.isupper(), f"{name} is not in {stub.name}"
    for name, params in stubbed.items():
        obj = module
        for part in name.split("."):
            assert hasattr(obj, part), f"{stub.name} has {name}, the module doesn't"
            obj = getattr(obj, part)
        if params is None or params == "property" or name.split(".")[-1].startswith("__"):
            continue
        real = real_parameters(obj)
        assert len(params) == len(real) and all(
            (n, k) == (rn, rk) and d in ("...", rd) for (n, k, d), (rn, rk, rd) in zip(params, real)
        ), f"{name}: the stub has {params}, the code {real}"


def test_the_package_is_typed_and_dir_is_the_interface():
    assert (pathlib.Path(bpnet.__file__).parent / "py.typed").exists()
    names = dir(bpnet)
    assert set(bpnet.__all__) <= set(names)
    assert not {"math", "os", "threading", "warnings", "_core"} & set(names)
