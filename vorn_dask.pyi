from typing import Any

from dask.array import Array

__all__ = ["matmul", "matvec"]

def matmul(a: Array, b: Array, *, chunks: Any = None, parallel: bool = False) -> Array: ...
def matvec(a: Array, x: Array, *, chunks: Any = None, parallel: bool = False) -> Array: ...
