"""Solve A x = b through the inverse, and check the answer.

    python examples/solve_linear_system.py

The system is built around a known solution, so the error can be measured.
vorn's inverse is plain Gauss-Jordan without partial pivoting: each pivot is
the first nonzero element of its column, however small. That is sound for a
diagonally dominant matrix like this one, whose pivots stay large, and can be
catastrophically wrong on others, well-conditioned ones included: for
[[1e-20, 1], [1, 1]] (condition number 2.6) and b = (1, 2) it gives x = (2, 1)
where the answer is (1, 1). It is not a general-purpose solver.
"""

from vorn import Matrix, Vector


def matrix(rows: list[list[float]]) -> Matrix:
    m = Matrix(len(rows), len(rows[0]))
    for i, row in enumerate(rows):
        for j, value in enumerate(row):
            m[i, j] = value
    return m


def vector(values: list[float]) -> Vector:
    v = Vector(len(values))
    for i, value in enumerate(values):
        v[i] = value
    return v


def max_abs(v: Vector) -> float:
    return max((abs(v[i]) for i in range(len(v))), default=0.0)


def main() -> None:
    # A diagonally dominant matrix: its inverse exists and is well behaved.
    A = matrix([[4.0, -1.0, 0.0, 1.0],
                [-1.0, 5.0, 2.0, 0.0],
                [0.0, 2.0, 6.0, -2.0],
                [1.0, 0.0, -2.0, 7.0]])
    x_true = vector([1.0, -2.0, 0.5, 3.0])
    b = A * x_true

    x = A.I() * b
    # vorn has no subtraction: a difference is a sum with a scaled operand.
    residual = A * x + (-1.0) * b
    error = x + (-1.0) * x_true

    print("b        =", b)
    print("x        =", x)
    print(f"max |A x - b| = {max_abs(residual):.3g}")
    print(f"max |x - x_true| = {max_abs(error):.3g}")
    assert max_abs(error) < 1e-12


if __name__ == "__main__":
    main()
