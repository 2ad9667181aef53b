"""The loopback broker of the tests and the examples."""

import os
import tempfile


def run_in_a_log_folder(main):
    """Runs main() in a temporary folder of its own, named first and removed
    when it ends (the services write their logs to ./logs); its result."""
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="korvane-example-") as folder:
        print("logs in", folder)
        os.chdir(folder)
        try:
            return main()
        finally:
            os.chdir(here)
