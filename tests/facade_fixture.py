from rigs.facade import *  # noqa: F401,F403  (moved to tests/rigs/facade.py)
