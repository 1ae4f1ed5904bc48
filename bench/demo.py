"""A short look at the module: its build identity and one call of each function."""

import kelvaroth.drummelin.qez._primitive_walk as pw

value = {"id": 7, "name": "caf\u00e9", "tags": ("a", "b"), "scores": [1.5, -0.0], "raw": b"\x00\xff"}
print("compiled_abi():", pw.compiled_abi())
for function in (pw.whole_body_digest, pw.independent_primitive_graph):
    try:
        result = function(value)
    except NotImplementedError as exc:
        result = f"not available yet ({exc})"
    print(f"{function.__name__}({value!r}) -> {result!r}")
