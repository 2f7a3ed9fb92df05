"""Client library and command line for a Tarnwell simulation catalogue.

    import tarnwell
    client = tarnwell.Client("http://sim-server:5173")
    run = client.create(open("config.json", "rb").read())
    client.upload_dir(run.id, "out/")
"""

from .client import (DEFAULT_URL, Client, FileEntry, Simulation, TarnwellConnectionError, TarnwellError,
                     search_patterns)
from .multipart import SourceFileError

__all__ = ["Client", "FileEntry", "Simulation", "SourceFileError", "TarnwellConnectionError", "TarnwellError",
           "DEFAULT_URL", "search_patterns"]
