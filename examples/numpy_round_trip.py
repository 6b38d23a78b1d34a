"""Share a matrix's storage with NumPy in both directions, without copies.

    python examples/numpy_round_trip.py

A vorn Matrix exports its own array through the buffer protocol, so
numpy.asarray(M) is a writable view of it, not a copy. vorn cannot adopt memory
that NumPy owns, so data enters vorn once, written into a matrix through such a
view; from then on both libraries read and write the same bytes.
"""

import numpy as np

from vorn import Matrix


def main() -> None:
    rng = np.random.default_rng(7)
    data = rng.standard_normal((3, 4))

    A = Matrix(*data.shape)
    a = np.asarray(A)  # a view of A's storage: shape (3, 4), float64, writable
    a[...] = data  # the one copy: NumPy writes straight into A
    print("view:", a.shape, a.dtype, "owns its data:", a.flags.owndata)

    # vorn computes, NumPy looks at the result in place.
    G = A * A.T()
    g = np.asarray(G)
    print("A Aᵀ from vorn agrees with NumPy:", np.allclose(g, data @ data.T))
    assert np.shares_memory(g, np.asarray(G))

    # Writes go both ways.
    g[0, 0] = 100.0
    G[1, 1] = -1.0
    print("G[0, 0] =", G[0, 0], " g[1, 1] =", float(g[1, 1]))
    assert G[0, 0] == 100.0 and g[1, 1] == -1.0

    # NumPy ufuncs can write their results into a vorn matrix too.
    np.multiply(a, 2.0, out=a)
    print("A[2, 3] after doubling through the view:", A[2, 3], "=", 2 * data[2, 3])
    assert A[2, 3] == 2 * data[2, 3]

    # A Vector has no buffer, but a row read from a matrix is a fresh Vector:
    # NumPy data becomes a Vector fastest through a 1 x n matrix's view, one
    # copy in and one out, instead of one v[i] = x per element.
    x = rng.standard_normal(1000)
    M = Matrix(1, len(x))
    np.asarray(M)[0] = x
    v = M[0, :]
    print("a Vector of", len(v), "elements from NumPy data, v[999] =", v[999])
    assert [v[i] for i in range(len(v))] == x.tolist()

    # And back: a row copied element by element into a NumPy array.
    row = A[0, :]
    r = np.fromiter((row[i] for i in range(len(row))), dtype=np.float64, count=len(row))
    print("row 0 copied into NumPy:", r)


if __name__ == "__main__":
    main()
