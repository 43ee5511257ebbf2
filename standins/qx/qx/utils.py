import logging

qxsdklogger = logging.getLogger("qxsdk")
