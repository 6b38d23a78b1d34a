import os

from hypothesis import settings

from helpers import SANITIZED

# Every run checks the same examples, so a failure in CI fails the same way on
# a developer's machine; the examples are many because a key or a shape that
# goes wrong is rare among the ones that go right. No deadline: the sanitizer
# build runs the same tests several times slower. Under a sanitizer a quarter
# of the examples run: there the reference model's plain Python takes most of
# the time, and every kind of key, shape and value still reaches the module,
# while the plain run checks the results of all of them. HYPOTHESIS_PROFILE=dev
# runs a hundred examples each, also fixed, for a quick loop while working.
settings.register_profile("vorn", derandomize=True, database=None, deadline=None, max_examples=2000)
settings.register_profile("sanitized", settings.get_profile("vorn"), max_examples=500)
settings.register_profile("dev", settings.get_profile("vorn"), max_examples=100)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "sanitized" if SANITIZED else "vorn"))
