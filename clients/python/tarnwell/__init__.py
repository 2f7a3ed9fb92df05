"""Client library and command line for a Tarnwell simulation catalogue.

    import tarnwell
    with tarnwell.run({"search": {"levy": {"mu": 1.8}}}, name="levy-mu1.8") as run:
        for step in range(100):
            run.log(step, coverage=step / 100)
        run.save("out/")

or, call by call:

    client = tarnwell.Client("http://sim-server:5173")
    sim = client.create(open("config.json", "rb").read())
    client.save(sim.id, "out/")
"""

from .client import (CONNECT_TIMEOUT, DEFAULT_URL, READ_TIMEOUT, Client, FileEntry, RouteMissingError, Simulation,
                     TarnwellConnectionError, TarnwellError, UnknownRunError, search_patterns)
from .multipart import SourceFileError
from .run import Run, run

__version__ = "0.2.0"

__all__ = ["Client", "FileEntry", "Run", "RouteMissingError", "Simulation", "SourceFileError",
           "TarnwellConnectionError", "TarnwellError", "UnknownRunError", "CONNECT_TIMEOUT", "DEFAULT_URL",
           "READ_TIMEOUT", "run", "search_patterns", "__version__"]
