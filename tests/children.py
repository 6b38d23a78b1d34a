import os
import pathlib

import vorn


def child_env():
    """The environment for a child interpreter that imports this same vorn,
    installed or from a build tree."""
    env = dict(os.environ)
    where = str(pathlib.Path(vorn.__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [where, env.get("PYTHONPATH")]))
    return env
