"""vorn end to end: vectors, matrices, a product run on worker threads, the
inverse, the transpose, pickling and a NumPy view of a matrix's own storage."""

import pickle

from vorn import Matrix, NumThreads, ParallelComputing, Vector


def section(title):
    print(f"\n== {title}")


section("Vectors")
v = Vector(5)
v[:] = 1.0
v[::2] = 2.5
v[-1] = -3.0
print("v          =", v)
print("v + v      =", v + v)
print("0.5 * v    =", 0.5 * v)

section("Matrices, their rows, columns and blocks")
n = 4
A = Matrix(n, n)
for i in range(n):
    for j in range(n):
        A[i, j] = 1.0 / (i + j + 1)  # the Hilbert matrix
A[0, 0] = 2.0
print("A =\n", A, sep="")
print("A[1, :]    =", A[1, :])
print("A[::-1, 0] =", A[::-1, 0])
print("A[1:3, 1:3] =\n", A[1:3, 1:3], sep="")
print("shape", A.shape)

section("Inverse and transpose")
Ainv = A.I()
print("A.I() =\n", Ainv, sep="")
print("A * A.I() =\n", A * Ainv, sep="")
print("A.T() == A:", all(A.T()[i, j] == A[i, j] for i in range(n) for j in range(n)))
x = Vector(n)
x[:] = 1.0
b = A * x
print("solve A x = b, b =", b, "->  x =", Ainv * b)

section("A product on the worker threads")
size = 300
B = Matrix(size, size)
for i in range(size):
    for j in range(size):
        B[i, j] = ((i * 7 + j * 13) % 17) / 16.0 - 0.5
serial = B * B
with ParallelComputing():
    print(f"{NumThreads()} workers in the block")
    parallel = B * B
same = pickle.dumps(serial) == pickle.dumps(parallel)
print(f"B * B ({size}x{size}) on the calling thread and on the workers, bitwise identical: {same}")
print("workers after the block:", NumThreads())

section("Pickling and NumPy")
copy = pickle.loads(pickle.dumps(A))
print("pickled copy equals A:", pickle.dumps(copy) == pickle.dumps(A))
try:
    import numpy as np
except ImportError:
    print("(NumPy not installed)")
else:
    view = np.asarray(A)
    view[0, 0] = 42.0
    print("a NumPy write shows in A: A[0, 0] =", A[0, 0])
