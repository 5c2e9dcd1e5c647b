// A stand-in for the package verifier that judges nothing: it exits with FAKE_EXIT_STATUS.
int main()
{
    return FAKE_EXIT_STATUS;
}
