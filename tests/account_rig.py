from rigs.account import *  # noqa: F401,F403  (moved to tests/rigs/account.py)
