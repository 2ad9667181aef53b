from rigs.trading import *  # noqa: F401,F403  (moved to tests/rigs/trading.py)
