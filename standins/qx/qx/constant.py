# The engine's success status.
VAVE_OPERATE_SUCCESS = 0
